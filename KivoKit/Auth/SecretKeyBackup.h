#pragma once

// The account secret as a text a user can write down: RFC 4648 base32 of the 32 bytes in groups of five
// joined by "-" (62 characters). Reading back forgives the way it was typed: any case, any separators, the
// look-alike digits 0, 1, 8 and 9 for O, I, B and G; the secret may also be given as Base64.

#include <QByteArray>
#include <QString>

#include <exception>
#include <string>

namespace KivoKit {

struct SecretKeyBackupError : std::exception {
    enum class Case {
        invalidLength, // not 32 bytes; `length` is the byte count found
        empty,         // nothing to decode
        invalidFormat, // a character outside the alphabet reached the decoder (the readers filter first)
    };
    using enum Case;

    explicit SecretKeyBackupError(Case kind, int length = 0);

    Case kind;
    int length; // invalidLength

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const SecretKeyBackupError& a, const SecretKeyBackupError& b) {
        return a.kind == b.kind && a.length == b.length;
    }

private:
    std::string m_text;
};

struct SecretKeyBackup {
    SecretKeyBackup() = delete;

    static constexpr int secretLength = 32;

    // "ABCDE-FGHIJ-...-XY": 52 base32 characters in ten groups of five and one of two. Throws invalidLength.
    static QString format(const QByteArray& secret);
    // A backup text, or the standard or URL-safe Base64 of the secret. A text with "-" or white space, or
    // longer than 50 characters, is read as base32 first and as Base64 only if that fails; a shorter one the
    // other way round. Throws SecretKeyBackupError (empty, invalidLength).
    static QByteArray parse(const QString& text);
    // Base32 only: upper-cased, 0/1/8/9 read as O/I/B/G, every character outside A-Z and 2-7 dropped,
    // leftover bits discarded. Throws empty (no character left) or invalidLength (not 32 bytes).
    static QByteArray parseFormatted(const QString& text);
    static bool isValid(const QString& text);
};

} // namespace KivoKit
