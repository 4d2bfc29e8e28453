#pragma once

#include <QString>

#include <exception>
#include <string>
#include <utility>

namespace VantorMac {

// The credential writer refused: "access.key" changed on disk while the pairing window was open.
struct PairingPersistenceError : std::exception {
    enum class Code { concurrentCredentialsChanged };
    explicit PairingPersistenceError(Code c = Code::concurrentCredentialsChanged) : code(c) {}
    const char* what() const noexcept override {
        return "Mac credentials changed while pairing completed. Existing pairing was kept.";
    }
    QString description() const { return QString::fromUtf8(what()); }

    Code code;
};

// A credential or settings file could not be read, written or protected.
struct CredentialFileError : std::exception {
    explicit CredentialFileError(QString text)
        : description(std::move(text)), m_what(description.toStdString()) {}
    const char* what() const noexcept override { return m_what.c_str(); }

    QString description;

private:
    std::string m_what;
};

} // namespace VantorMac
