#include "VantorMac/Pairing/TerminalPairingError.h"

namespace VantorMac {

const char* TerminalPairingErrorCases::name(Code code) noexcept {
    switch (code) {
    case http:
        return "http";
    case codeUnavailable:
        return "codeUnavailable";
    case invalidServerURL:
        return "invalidServerURL";
    case invalidResponse:
        return "invalidResponse";
    case decryptionFailed:
        return "decryptionFailed";
    }
    return "TerminalPairingError";
}

PairingTransportError::PairingTransportError(QNetworkReply::NetworkError networkError, QString text)
    : error(networkError), description(std::move(text)), m_what(description.toUtf8()) {}

} // namespace VantorMac
