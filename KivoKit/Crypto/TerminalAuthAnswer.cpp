/*
 * Builds the two forms of pairing answer by checking the payload's length and sealing it with
 * Box::encrypt().
 */
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/KeyDerivation.h"
#include "KivoKit/Crypto/Sodium.h"

namespace KivoKit {

QByteArray TerminalAuthAnswer::v1(const QByteArray& accountSecret, const QByteArray& terminalPublicKey) {
    // Box::encrypt() accepts data of any length, so a wrong-sized secret has to be caught here.
    if (accountSecret.size() != KeyDerivation::accountSecretByteCount)
        throw KeyDerivationError(KeyDerivationError::invalidMasterSecret);
    return Box::encrypt(accountSecret, terminalPublicKey);
}

QByteArray TerminalAuthAnswer::v2(const QByteArray& contentPublicKey, const QByteArray& terminalPublicKey) {
    if (contentPublicKey.size() != 32)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidKey);
    // One zero byte plus 32 key bytes makes 33.
    return Box::encrypt(QByteArray(1, '\0') + contentPublicKey, terminalPublicKey);
}

} // namespace KivoKit
