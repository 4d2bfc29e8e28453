/*
 * Derives an account's keys from its secret, and wraps and unwraps data keys with the content key
 * pair. All derivation happens in the constructor; later calls only read the results. The static
 * wrap and unwrap functions do the work with a key passed in, and the member overloads supply this
 * account's public or secret half.
 */
#include "KivoKit/Crypto/AccountKeys.h"

#include "KivoKit/Crypto/KeyDerivation.h"
#include "KivoKit/Crypto/Sodium.h"

namespace KivoKit {

namespace {

// Two lower-case hex digits per byte of the first 8 bytes.
QString hexPrefix16Lowercased(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.left(8).toHex());
}

BoxKeyPair contentKeyPairFor(const QByteArray& contentDataKey) {
    return Box::keyPair(contentDataKey);
}

} // namespace

// Members are initialised in declaration order: masterSecret comes first, so a wrong length throws
// before anything is derived, and contentDataKey precedes contentKeyPair, which is made from it.
// Keep that order in the struct.
AccountKeys::AccountKeys(const QByteArray& secret)
    : masterSecret(secret.size() == KeyDerivation::accountSecretByteCount
                       ? secret
                       : throw KeyDerivationError(KeyDerivationError::invalidMasterSecret)),
      contentDataKey(
          KeyDerivation::deriveKey(secret, QStringLiteral("Kivo EnCoder"), {QStringLiteral("content")})),
      contentKeyPair(contentKeyPairFor(contentDataKey)),
      legacyBlobKey(
          KeyDerivation::deriveKey(secret, QStringLiteral("Kivo Blobs"), {QStringLiteral("master")})) {
    // Only 8 bytes of this key survive, as the 16 hex digits of analyticsID.
    QByteArray analyticsKey = KeyDerivation::deriveKey(secret, QStringLiteral("Kivo Coder"),
                                                       {QStringLiteral("analytics"), QStringLiteral("id")});
    analyticsID = hexPrefix16Lowercased(analyticsKey);
    detail::wipeIfUnshared(analyticsKey);
}

AccountKeys::~AccountKeys() {
    // Copies of a QByteArray share one buffer, so zeroing it while another copy is alive would
    // destroy that copy's key too.
    detail::wipeIfUnshared(masterSecret);
    detail::wipeIfUnshared(contentDataKey);
    detail::wipeIfUnshared(legacyBlobKey);
}

QByteArray AccountKeys::wrap(const QByteArray& dataEncryptionKey, const QByteArray& contentPublicKey) {
    if (dataEncryptionKey.size() != 32)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidKey);
    return QByteArray(1, '\0') + Box::encrypt(dataEncryptionKey, contentPublicKey);
}

QByteArray AccountKeys::wrap(const QByteArray& dataEncryptionKey) const {
    return wrap(dataEncryptionKey, contentPublicKey());
}

QByteArray AccountKeys::unwrapDataEncryptionKey(const QByteArray& bundle,
                                                const QByteArray& contentSecretKey) {
    // The length is tested first so that reading byte 0 below is valid.
    if (bundle.size() < 1 + Box::bundleOverhead)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidBundle);
    if (bundle.at(0) != 0)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::unsupportedVersion);
    return Box::decrypt(bundle.mid(1), contentSecretKey);
}

QByteArray AccountKeys::unwrapDataEncryptionKey(const QByteArray& bundle) const {
    return unwrapDataEncryptionKey(bundle, contentKeyPair.secretKey);
}

} // namespace KivoKit
