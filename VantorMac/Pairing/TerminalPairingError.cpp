/*
 * Supplies the wording of pairing failures: a fixed ASCII identifier for each error code, and one
 * Chinese sentence for each group of network errors. The transport error works out its texts once,
 * during construction, so description and what() are plain reads afterwards.
 */
#include "VantorMac/Pairing/TerminalPairingError.h"

namespace VantorMac {

// The switch has no default, so a compiler can warn about an enumerator added without a name; the
// return after it serves values outside the enumeration.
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

// Members are initialised in declaration order, so detail has taken over text before description
// and m_what read it; using text there would read a moved-from string.
PairingTransportError::PairingTransportError(QNetworkReply::NetworkError networkError, QString text)
    : error(networkError), detail(std::move(text)), description(localizedDescription(error, detail)),
      m_what(detail.toUtf8()) {}

QString PairingTransportError::localizedDescription(QNetworkReply::NetworkError error,
                                                    const QString& detail) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::HostNotFoundError:
        return QStringLiteral("未能找到使用指定主机名的服务器。");
    case E::ConnectionRefusedError:
        return QStringLiteral("未能连接服务器。");
    case E::TimeoutError:
        return QStringLiteral("请求超时。");
    case E::RemoteHostClosedError:
    case E::TemporaryNetworkFailureError:
        return QStringLiteral("网络连接已中断。");
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
        return QStringLiteral("似乎已断开与互联网的连接。");
    case E::SslHandshakeFailedError:
    case E::InsecureRedirectError:
        return QStringLiteral("发生了 SSL 错误，无法建立与该服务器的安全连接。");
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError:
        return QStringLiteral("未能连接代理服务器。");
    case E::OperationCanceledError:
        return QStringLiteral("已取消");
    case E::TooManyRedirectsError:
        return QStringLiteral("重定向次数过多。");
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
        return QStringLiteral("不支持的网址。");
    default:
        break;
    }
    // Reached by codes without wording of their own: detail x gives 发生了网络错误（x）。 and an empty
    // detail gives the plain sentence instead of empty brackets.
    return detail.isEmpty() ? QStringLiteral("发生了未知网络错误。")
                            : QStringLiteral("发生了网络错误（") + detail + QStringLiteral("）。");
}

} // namespace VantorMac
