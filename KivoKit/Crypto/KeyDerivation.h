#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace KivoKit {

// One node of the HMAC-SHA512 key tree: the two 32-byte halves of one HMAC output.
struct KeyTreeNode {
    QByteArray key;
    QByteArray chainCode;
};

// The account's key tree. Every label and message layout is shared with the other clients of an account:
// changing one byte derives different keys.
struct KeyDerivation {
    KeyDerivation() = delete;

    static constexpr int accountSecretByteCount = 32;

    // HMAC-SHA512(master, UTF-8(usage + " Master Seed")). Throws KeyDerivationError::invalidMasterSecret
    // unless master is exactly 32 bytes.
    static KeyTreeNode deriveSecretKeyTreeRoot(const QByteArray& master, const QString& usage);
    // HMAC-SHA512(chainCode, 0x00 + UTF-8(index)). The index is a text label. Does not fail.
    static KeyTreeNode deriveSecretKeyTreeChild(const QByteArray& chainCode, const QString& index);
    // The key of the node reached from the root by one child step per path element (the root's key for an
    // empty path). Throws KeyDerivationError::invalidMasterSecret.
    static QByteArray deriveKey(const QByteArray& master, const QString& usage, const QStringList& path);

private:
    static KeyTreeNode root(const QByteArray& master, const QByteArray& usageData);
    static KeyTreeNode child(const QByteArray& chainCode, const QString& index);
};

} // namespace KivoKit
