#pragma once

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>
#include <QString>

namespace KivoKit {

// The key set every client of an account derives from its 32-byte account secret. A plain value; copies are
// independent, and key material is wiped when the last copy of it goes.
struct AccountKeys {
    // Throws KeyDerivationError::invalidMasterSecret unless the secret is 32 bytes.
    explicit AccountKeys(const QByteArray& masterSecret);
    AccountKeys(const AccountKeys&) = default;
    AccountKeys(AccountKeys&&) noexcept = default;
    AccountKeys& operator=(const AccountKeys&) = default;
    AccountKeys& operator=(AccountKeys&&) noexcept = default;
    ~AccountKeys();

    QByteArray masterSecret;   // the account secret, unchanged
    QByteArray contentDataKey; // "Kivo EnCoder" / "content"
    BoxKeyPair contentKeyPair; // Box::keyPair(contentDataKey)
    QString analyticsID;       // lower-case hex of the first 8 bytes of "Kivo Coder" / "analytics" / "id"
    QByteArray legacyBlobKey;  // "Kivo Blobs" / "master"

    const QByteArray& contentPublicKey() const { return contentKeyPair.publicKey; }

    // Wrapped data key: 0x00 | Box bundle of the 32-byte data key sealed to the content public key (105
    // bytes). Throws AESGCMEnvelopeError::invalidKey for a data key that is not 32 bytes, else BoxError.
    static QByteArray wrap(const QByteArray& dataEncryptionKey, const QByteArray& contentPublicKey);
    QByteArray wrap(const QByteArray& dataEncryptionKey) const;

    // Throws AESGCMEnvelopeError::invalidBundle (under 73 bytes), unsupportedVersion (first byte not 0x00),
    // else BoxError. The result's length is not checked here; its user checks the key.
    static QByteArray unwrapDataEncryptionKey(const QByteArray& bundle, const QByteArray& contentSecretKey);
    QByteArray unwrapDataEncryptionKey(const QByteArray& bundle) const;
};

} // namespace KivoKit
