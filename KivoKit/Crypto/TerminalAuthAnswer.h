#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>

namespace KivoKit {

// The phone's answer to a terminal waiting for pairing, sealed as a Box bundle to the terminal's request key.
// The terminal tells the versions apart by the opened length: 32 bytes (v1) or 33 bytes starting 0x00 (v2).
struct TerminalAuthAnswer {
    TerminalAuthAnswer() = delete;

    // The account secret itself (104-byte bundle). Throws KeyDerivationError::invalidMasterSecret, BoxError.
    static QByteArray v1(const QByteArray& accountSecret, const QByteArray& terminalPublicKey);
    // 0x00 | the account's content public key (105-byte bundle); the secret never leaves the phone.
    // Throws AESGCMEnvelopeError::invalidKey, BoxError.
    static QByteArray v2(const QByteArray& contentPublicKey, const QByteArray& terminalPublicKey);
};

} // namespace KivoKit
