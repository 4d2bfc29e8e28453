/*
 * Resolves a typed pairing code to a terminal's public key with one authenticated POST. resolve
 * validates the code, the URL and the token before sending, then sorts the outcome into transport
 * failure, rejection by status, unreadable reply or a 32-byte key. Every failure it detects itself
 * leaves as a PairingCodeError, whose text is rebuilt by describe whenever a payload is set.
 * Diagnostic events are recorded along the way, so the order of the checks also decides which
 * events a given failure leaves behind.
 */
#include "KivoKit/Auth/PairingCodeClient.h"

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/HTTP/RecordedExchange.h"
#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Support/PairingCodeText.h"

#include <QUuid>

namespace KivoKit {

namespace {

const QString resolvePath = QStringLiteral("/v1/pairing/codes/resolve");

// The server URL's path without one trailing slash, followed by the endpoint; query and the rest stay.
QUrl resolveURL(const QUrl& serverURL) {
    if (!serverURL.isValid())
        throw PairingCodeError(PairingCodeError::invalidURL);
    // The path is read and written in encoded form, so existing percent escapes survive. A server
    // path of "/base/" becomes "/base" and then "/base/v1/pairing/codes/resolve"; a bare "/"
    // becomes empty, which avoids a double slash.
    QString path = serverURL.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QUrl url = serverURL;
    url.setPath(path + resolvePath, QUrl::TolerantMode);
    if (!url.isValid())
        throw PairingCodeError(PairingCodeError::invalidURL);
    return url;
}

// The optional fields of a rejection: error becomes the message of an http error, while reason
// tells an expired code from an unknown one.
struct ErrorReply {
    std::optional<QString> error;
    std::optional<QString> reason;
};

// A body that does not decode as {"error"?, "reason"?} counts as a reply with neither.
ErrorReply decodeErrorReply(const QByteArray& body) {
    try {
        const nlohmann::json json = Json::parseDocument(body);
        const Json::ObjectReader reader(json, CodingPath());
        return {reader.optionalString("error"), reader.optionalString("reason")};
    } catch (const DecodingError&) {
        return {};
    }
}

} // namespace

// Describes itself at once so that what() is usable for cases without a payload. The factories
// fill in their payload later and must call describe again: makeNetwork(-1004) first reads
// "network(0)", then "network(-1004)".
PairingCodeError::PairingCodeError(Case kind_) : kind(kind_) {
    describe();
}

PairingCodeError PairingCodeError::makeNetwork(int code) {
    PairingCodeError error(network);
    error.urlErrorCode = code;
    error.describe();
    return error;
}

PairingCodeError PairingCodeError::makeHTTP(int status_, std::optional<QString> message_) {
    PairingCodeError error(http);
    error.status = status_;
    error.message = std::move(message_);
    error.describe();
    return error;
}

PairingCodeError PairingCodeError::makeDecoding(QString description) {
    PairingCodeError error(decoding);
    error.message = std::move(description);
    error.describe();
    return error;
}

// Compares only the payload that belongs to the kind; for the cases without one, equal kinds are
// enough. Two http errors with status 500 still differ if one has the message "busy" and the other
// has none.
bool operator==(const PairingCodeError& a, const PairingCodeError& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case PairingCodeError::network:
        return a.urlErrorCode == b.urlErrorCode;
    case PairingCodeError::http:
        return a.status == b.status && a.message == b.message;
    case PairingCodeError::decoding:
        return a.message == b.message;
    default:
        return true;
    }
}

void PairingCodeError::describe() {
    switch (kind) {
    case network:
        m_text = "network(" + std::to_string(urlErrorCode) + ")";
        return;
    case http:
        // A reply without an error text is shown as "nil", for example "http(500, nil)", which
        // keeps it apart from an empty message.
        m_text = "http(" + std::to_string(status) + ", " + (message ? message->toStdString() : "nil") + ")";
        return;
    case decoding:
        m_text = "decoding(" + message.value_or(QString()).toStdString() + ")";
        return;
    case invalidURL:
        m_text = "invalidURL";
        return;
    case invalidCode:
        m_text = "invalidCode";
        return;
    case invalidPublicKey:
        m_text = "invalidPublicKey";
        return;
    case expired:
        m_text = "expired";
        return;
    case tooManyAttempts:
        m_text = "tooManyAttempts";
        return;
    case unauthorized:
        m_text = "unauthorized";
        return;
    case invalidResponse:
        m_text = "invalidResponse";
        return;
    }
}

PairingCodeClient::PairingCodeClient(Credentials credentials, URLSession session,
                                     KivoDiagnostics& diagnostics)
    : m_credentials(std::move(credentials)), m_session(std::move(session)), m_diagnostics(&diagnostics) {
    // Reads the member, because the parameter has already been moved from.
    m_diagnostics->setServerURL(m_credentials.serverURL);
}

PairingCodeClient::PairingCodeClient(Credentials credentials, URLSession session)
    : PairingCodeClient(std::move(credentials), std::move(session), KivoDiagnostics::shared()) {}

QCoro::Task<PairingCodeResolution> PairingCodeClient::resolve(QString code, CancellationToken token) const {
    // Copies: the client may be gone before the reply comes.
    const Credentials credentials = m_credentials;
    const URLSession session = m_session;
    KivoDiagnostics& diagnostics = *m_diagnostics;

    diagnostics.recordPairing(QStringLiteral("resolve.started"));
    const QString trimmed = code.trimmed(); // QChar::isSpace: the Unicode separators and line breaks
    // The trimmed text is what gets checked, sent and finally returned, so the result can differ
    // from the argument in its surrounding white space.
    if (!isPairingCode(trimmed))
        throw PairingCodeError(PairingCodeError::invalidCode);
    const QUrl url = resolveURL(credentials.serverURL);

    // A token with a line break or NUL would smuggle headers of its own into the request.
    const QString& bearer = credentials.token;
    if (!isSafeHeaderValue(bearer)) {
        const PairingCodeError error(PairingCodeError::invalidResponse);
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw error;
    }

    HTTPRequest request;
    request.url = url;
    request.method = QStringLiteral("POST");
    request.timeout = requestTimeout;
    request.setCredentialHeader("Authorization", "Bearer " + bearer.toUtf8());
    request.setHeader("X-Kivo-Client", KivoAPI::clientHeader.toUtf8());
    request.setHeader("Content-Type", "application/json");
    request.body = Json::dump(nlohmann::json{{"code", trimmed.toStdString()}});

    HTTPResponse response;
    try {
        auto exchange = recordedExchange(std::move(request), session, diagnostics, token);
        response = co_await std::move(exchange);
    } catch (const CancelledError&) {
        // Cancellation stays a CancelledError: it is neither recorded as "resolve.failed" nor
        // turned into a network error.
        throw CancelledError();
    } catch (const URLError& error) {
        // A URLError keeps its code for the caller; the handler after it reports any other
        // standard exception as URLError::unknown.
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw PairingCodeError::makeNetwork(error.code);
    } catch (const std::exception& error) {
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw PairingCodeError::makeNetwork(URLError::unknown);
    }
    // Status 0 is taken to mean that no HTTP status came back. It is handled before the response
    // event, so that event always carries a real status.
    if (response.status == 0) {
        const PairingCodeError error(PairingCodeError::invalidResponse);
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw error;
    }

    // Recorded before the status is judged, so accepted and rejected replies both leave this
    // event. Its path is the fixed endpoint, without any base path from the server URL.
    KivoDiagnosticEvent answered;
    answered.id = QUuid::createUuid();
    answered.timestamp = QDateTime::currentDateTimeUtc();
    answered.kind = QStringLiteral("pairing.resolve.response");
    answered.path = resolvePath;
    answered.statusCode = response.status;
    diagnostics.record(answered);

    // Anything outside 200 to 299 is a rejection, so a 302 that arrives here ends as an http error
    // too.
    if (response.status < 200 || response.status > 299) {
        const ErrorReply reply = decodeErrorReply(response.body);
        // 401 and 429 are decided by status alone, whatever the body says, and each has its own
        // closing event instead of "resolve.rejected".
        if (response.status == 401) {
            diagnostics.recordPairing(QStringLiteral("resolve.unauthorized"));
            throw PairingCodeError(PairingCodeError::unauthorized);
        }
        if (response.status == 429) {
            diagnostics.recordPairing(QStringLiteral("resolve.rate-limited"));
            throw PairingCodeError(PairingCodeError::tooManyAttempts);
        }
        // For 404 and 410 the body's reason decides, not the status: 404 with "expired" gives
        // expired, and 410 without a reason gives invalidCode, since an empty optional never
        // equals the literal. Other statuses keep their number and error text, as in "http(500,
        // busy)".
        const PairingCodeError error =
            (response.status == 404 || response.status == 410)
                ? PairingCodeError(reply.reason == QLatin1String("expired") ? PairingCodeError::expired
                                                                            : PairingCodeError::invalidCode)
                : PairingCodeError::makeHTTP(response.status, reply.error);
        diagnostics.recordPairing(QStringLiteral("resolve.rejected"), &error);
        throw error;
    }

    QByteArray publicKey;
    // Malformed JSON, a missing publicKey and invalid Base64 all end as a decoding error carrying
    // the exception's text.
    try {
        const nlohmann::json json = Json::parseDocument(response.body);
        const QString text = Json::ObjectReader(json, CodingPath()).requiredString("publicKey");
        publicKey = Base64Coding::decode(text, Base64Variant::base64);
    } catch (const std::exception& error) {
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw PairingCodeError::makeDecoding(QString::fromUtf8(error.what()));
    }
    // Valid Base64 of the wrong length, including an empty key, is reported separately from an
    // unreadable reply.
    if (publicKey.size() != 32) {
        const PairingCodeError error(PairingCodeError::invalidPublicKey);
        diagnostics.recordPairing(QStringLiteral("resolve.failed"), &error);
        throw error;
    }
    diagnostics.recordPairing(QStringLiteral("resolve.succeeded"));
    co_return PairingCodeResolution{trimmed, publicKey};
}

} // namespace KivoKit
