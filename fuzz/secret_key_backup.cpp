// Fuzzes the readers of texts a user types or scans: SecretKeyBackup::parse must throw SecretKeyBackupError
// or return 32 bytes that isValid agrees with and that survive a format and parse round trip;
// TerminalPairing::parse must throw TerminalPairingError or return a 32-byte key. First byte: bit 0 reads the
// rest as UTF-16 code units (reaching lone surrogates) instead of UTF-8.
#include "KivoKit/Auth/SecretKeyBackup.h"
#include "KivoKit/Auth/TerminalPairing.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace KivoKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const auto restSize = qsizetype(size - 1);
    const QString text = (data[0] & 1) ? QString(reinterpret_cast<const QChar*>(rest), restSize / 2)
                                       : QString::fromUtf8(rest, restSize);
    try {
        const QByteArray secret = SecretKeyBackup::parse(text);
        if (secret.size() != SecretKeyBackup::secretLength || !SecretKeyBackup::isValid(text))
            std::abort();
        const QString backup = SecretKeyBackup::format(secret);
        if (backup.size() != 62 || SecretKeyBackup::parse(backup) != secret ||
            SecretKeyBackup::parseFormatted(backup.toLower()) != secret)
            std::abort();
    } catch (const SecretKeyBackupError&) {
        if (SecretKeyBackup::isValid(text))
            std::abort();
    }
    for (const QString& link : {text, TerminalPairing::urlPrefix + text}) {
        try {
            if (TerminalPairing::parse(link).publicKey.size() != 32)
                std::abort();
        } catch (const TerminalPairingError&) {
        }
    }
    return 0;
}
