#pragma once

#include <QNetworkReply>
#include <QString>

#include <exception>
#include <string>

namespace KivoKit {

// A failed URL load, carrying the numeric code of the URL loading error domain that the relay server's other
// clients report ("NSURLErrorDomain"): -999 cancelled, -1001 timed out, -1004 cannot connect, ... Failure
// classification and diagnostics read the code, so every Qt network failure is mapped once, here.
struct URLError : std::exception {
    static constexpr const char* domain = "NSURLErrorDomain";

    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        redirectToNonExistentLocation = -1010,
        badServerResponse = -1011,
        userAuthenticationRequired = -1013,
        internationalRoamingOff = -1018,
        dataNotAllowed = -1020,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        clientCertificateRejected = -1205,
        clientCertificateRequired = -1206,
    };

    explicit URLError(int code,
                      QNetworkReply::NetworkError networkError = QNetworkReply::UnknownNetworkError);

    // The error for a reply that finished with `error`. A refused resend (ContentReSendError, see
    // performExchange) is the connection ending before the reply: networkConnectionLost, and
    // RemoteHostClosedError as `networkError`.
    static URLError forReply(QNetworkReply::NetworkError error);

    // The code for a reply that finished with `error`. OperationCanceledError maps to `cancelled`; the caller
    // tells its own cancellation and time-outs apart before asking.
    static int codeFor(QNetworkReply::NetworkError error);

    int code;
    // The same failure as Qt names it, for callers that report Qt's kinds of failure (the app's pairing
    // client does): TimeoutError for our own time-out, ProtocolUnknownError for a URL that is not http or
    // https, TooManyRedirectsError past the hop limit, the reply's own error for the rest.
    QNetworkReply::NetworkError networkError;
    // A fixed text per code, never the URL or a server text, so that nothing secret rides along.
    const char* what() const noexcept override { return m_description.c_str(); }

private:
    std::string m_description;
};

} // namespace KivoKit
