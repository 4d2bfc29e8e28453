/*
 * Turns a Qt network error into an exception that carries a URLError code, the Qt error and a
 * ready-made text. forReply is the path from a reply: it normalises the Qt error, codeFor picks
 * the code, and the constructor adds the wording from describe. Several Qt errors share one code,
 * so networkError keeps detail that the code alone loses.
 */
#include "KivoKit/HTTP/URLError.h"

namespace KivoKit {

namespace {

// Codes without a case, unknown among them, get the generic sentence. The result is never null,
// which the constructor relies on when it builds a std::string from it.
const char* describe(int code) {
    switch (code) {
    case URLError::cancelled:
        return "cancelled";
    case URLError::badURL:
        return "bad URL";
    case URLError::timedOut:
        return "The request timed out.";
    case URLError::unsupportedURL:
        return "unsupported URL";
    case URLError::cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost:
        return "Could not connect to the server.";
    case URLError::networkConnectionLost:
        return "The network connection was lost.";
    case URLError::httpTooManyRedirects:
        return "too many HTTP redirects";
    case URLError::resourceUnavailable:
        return "resource unavailable";
    case URLError::notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case URLError::redirectToNonExistentLocation:
        return "redirect to non-existent location";
    case URLError::badServerResponse:
        return "bad server response";
    case URLError::userAuthenticationRequired:
        return "user authentication required";
    case URLError::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    default:
        return "The operation couldn't be completed.";
    }
}

} // namespace

// The text is put together once, here. For a TimeoutError it is "The request timed out.", then the
// domain and the numeric code in parentheses.
URLError::URLError(int code_, QNetworkReply::NetworkError networkError_)
    : code(code_), networkError(networkError_),
      m_description(std::string(describe(code_)) + " (NSURLErrorDomain error " + std::to_string(code_) +
                    ")") {}

// ContentReSendError is replaced before both uses. The code would be networkConnectionLost either
// way; what changes is the stored networkError, which reads RemoteHostClosedError, so callers need
// to test for only one value.
URLError URLError::forReply(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::ContentReSendError)
        error = QNetworkReply::RemoteHostClosedError;
    return URLError(codeFor(error), error);
}

int URLError::codeFor(QNetworkReply::NetworkError error) {
    switch (error) {
    // A reply that reports no error still gets a code when an exception is built from it.
    case QNetworkReply::NoError:
        return unknown;
    case QNetworkReply::OperationCanceledError:
        return cancelled;
    case QNetworkReply::TimeoutError:
    // Proxy failures share the code of the matching direct failure; only networkError tells the
    // two apart.
    case QNetworkReply::ProxyTimeoutError:
        return timedOut;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return cannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ContentReSendError: // the connection ended before the reply; we never send twice
        return networkConnectionLost;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return cannotFindHost;
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
        return notConnectedToInternet;
    case QNetworkReply::SslHandshakeFailedError:
        return secureConnectionFailed;
    case QNetworkReply::TooManyRedirectsError:
        return httpTooManyRedirects;
    // Qt reports this when a redirect would lead from https to plain http.
    case QNetworkReply::InsecureRedirectError:
        return redirectToNonExistentLocation;
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::AuthenticationRequiredError:
        return userAuthenticationRequired;
    case QNetworkReply::ProtocolUnknownError:
        return unsupportedURL;
    case QNetworkReply::ProtocolInvalidOperationError:
        return badURL;
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownServerError:
    // Qt derives these from HTTP statuses: 500 gives InternalServerError, 503
    // ServiceUnavailableError and 501 OperationNotImplementedError.
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::OperationNotImplementedError:
        return badServerResponse;
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentGoneError:
        return resourceUnavailable;
    // Qt errors without a case end here, such as ContentAccessDenied, and so would any value a
    // later Qt adds.
    default:
        return unknown;
    }
}

} // namespace KivoKit
