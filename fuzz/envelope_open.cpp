// Fuzzes the openers of every sealed format: each must return or throw its own error family, never crash
// or throw anything else. The first byte picks the opener; fixed keys let a corpus of real envelopes reach
// the authentication step. Sealing the input and opening it again must give the input back.
#include "KivoKit/Crypto/AESGCMEnvelope.h"
#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/SecretBox.h"
#include "KivoKit/Crypto/SessionEncryptor.h"

#include <cstdint>
#include <cstdlib>

using namespace KivoKit;

namespace {

struct Keys {
    QByteArray symmetric = QByteArray(32, 'K');
    BoxKeyPair recipient = Box::keyPair(QByteArray(32, 'S'));
    AccountKeys account = AccountKeys(QByteArray(32, 'A'));
};

const Keys& keys() {
    static const Keys k;
    return k;
}

void open(std::uint8_t selector, const QByteArray& payload) {
    const Keys& k = keys();
    switch (selector % 6) {
    case 0:
        Box::decrypt(payload, k.recipient.secretKey);
        break;
    case 1:
        k.account.unwrapDataEncryptionKey(payload);
        break;
    case 2:
        AESGCMEnvelope::decrypt(payload, k.symmetric);
        break;
    case 3:
        SecretBox::decrypt(payload, k.symmetric);
        break;
    case 4: {
        const SessionEncryptor& modern = DataKeySessionEncryptor(k.symmetric);
        const SessionEncryptor& legacy = LegacySessionEncryptor(k.symmetric);
        try {
            modern.decrypt(payload);
        } catch (const AESGCMEnvelopeError&) {
        }
        legacy.decrypt(payload);
        break;
    }
    default: {
        // A key of any length taken from the input: length checks come before everything else.
        const int keySize = payload.isEmpty() ? 0 : std::uint8_t(payload[0]) % 40;
        const QByteArray key = payload.mid(1, keySize);
        const QByteArray rest = payload.mid(1 + keySize);
        try {
            AESGCMEnvelope::decrypt(rest, key);
        } catch (const AESGCMEnvelopeError&) {
        }
        try {
            SecretBox::decrypt(rest, key);
        } catch (const SecretBoxError&) {
        }
        try {
            AccountKeys::unwrapDataEncryptionKey(rest, key);
        } catch (const AESGCMEnvelopeError&) {
        }
        Box::decrypt(rest, key);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const QByteArray payload(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    try {
        open(data[0], payload);
    } catch (const BoxError&) {
    } catch (const AESGCMEnvelopeError&) {
    } catch (const SecretBoxError&) {
    }

    const Keys& k = keys();
    if (AESGCMEnvelope::decrypt(AESGCMEnvelope::encrypt(payload, k.symmetric), k.symmetric) != payload ||
        SecretBox::decrypt(SecretBox::encrypt(payload, k.symmetric), k.symmetric) != payload)
        std::abort();
    return 0;
}
