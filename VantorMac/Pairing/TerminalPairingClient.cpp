/*
 * Pairs this machine with an account through the relay server, by JSON requests and a sealed
 * reply. The request's public key ties the steps together: begin registers it and obtains a
 * pairing code, poll asks whether it has been authorized, and complete opens the sealed answer
 * with the matching secret key and yields the credentials. Both network steps go through one POST
 * helper, which turns failed exchanges into transport errors and unusable replies into pairing
 * errors. complete does no networking and needs a poll reply in the authorized state.
 */
#include "VantorMac/Pairing/TerminalPairingClient.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Support/PairingCodeText.h"
#include "KivoKit/Support/SecretBytes.h"

namespace VantorMac {

namespace {

// The machine key the Mac makes for an account that answers with its content public key.
constexpr qsizetype machineKeySize = 32;

// A failed exchange as the panel reads it: Qt's kind of failure, in the URL error's words. Nobody but the
// exchange itself can abort the reply, and it tells our own cancellation apart: a "cancelled" reply is a
// transfer time-out set on the shared manager, and reads as a time-out.
PairingTransportError transportError(const KivoKit::URLError& error) {
    if (error.code == KivoKit::URLError::timedOut ||
        error.networkError == QNetworkReply::OperationCanceledError)
        return PairingTransportError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
    return PairingTransportError(error.networkError, QString::fromUtf8(error.what()));
}

// One POST to the relay server; returns the body of a 2xx reply. Takes everything by value: the client that
// started it may be gone before the reply comes.
QCoro::Task<QByteArray> post(QUrl serverURL, KivoKit::URLSession session, QString path, QByteArray body,
                             KivoKit::CancellationToken token) {
    KivoKit::HTTPRequest request;
    // Runs inside the coroutine, so an unusable server URL surfaces where the task is awaited,
    // before any request is sent.
    request.url = TerminalPairingClient::endpointURL(serverURL, path);
    request.method = QStringLiteral("POST");
    request.setHeader("X-Kivo-Client", TerminalPairingClient::clientHeaderValue);
    request.setHeader("Content-Type", "application/json");
    request.body = std::move(body);

    KivoKit::HTTPResponse response;
    try {
        auto exchange = KivoKit::performExchange(std::move(request), std::move(session), std::move(token));
        response = co_await std::move(exchange);
    } catch (const KivoKit::URLError& error) {
        throw transportError(error);
    }
    if (response.status == 0) // not an HTTP reply
        throw TerminalPairingError(TerminalPairingError::invalidResponse);
    // Anything outside 200 to 299 is an error that keeps its number, so a caller can single out
    // one status, as the code request does with 404.
    if (response.status < 200 || response.status > 299)
        throw TerminalPairingError(TerminalPairingError::http, response.status);
    co_return response.body;
}

// The first 8 bytes as 16 upper-case hex digits: a key starting 0a 1b gives text starting "0A1B".
QString fingerprint(const QByteArray& key) {
    return QString::fromLatin1(key.left(8).toHex().toUpper());
}

QCoro::Task<PairingCodeGrant> beginImpl(QUrl serverURL, KivoKit::URLSession session, QByteArray requestID,
                                        KivoKit::CancellationToken token) {
    const QString publicKey = KivoKit::Base64Coding::encode(requestID, KivoKit::Base64Variant::base64);
    // Arguments are named locals: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
    const QString registerPath = QStringLiteral("/v1/auth/request");
    const QByteArray registerBody = AuthRequestBody{publicKey, true}.toJson();
    // Registration comes first and stays outside the try block below, so a 404 here is passed on
    // as a plain http error and is not taken for missing code support.
    const QByteArray registration = co_await post(serverURL, session, registerPath, registerBody, token);
    if (registration.isEmpty())
        throw TerminalPairingError(TerminalPairingError::invalidResponse);

    // A 404 of the code request (and only of it) means the server offers no codes: the QR code still works.
    try {
        const QString codesPath = QStringLiteral("/v1/pairing/codes");
        const QByteArray codesBody = "{\"publicKey\":" + jsonStringLiteral(publicKey) + "}";
        const QByteArray reply = co_await post(serverURL, session, codesPath, codesBody, token);
        auto grant = PairingCodeGrant::fromJson(reply);
        // A reply that parses but whose code is malformed counts as invalid too. This throw lands
        // in the handler below, which passes it on unchanged because its code is not http.
        if (!grant || !KivoKit::isPairingCode(grant->code))
            throw TerminalPairingError(TerminalPairingError::invalidResponse);
        co_return *grant;
    } catch (const TerminalPairingError& error) {
        if (error.code == TerminalPairingError::http && error.status == 404)
            throw TerminalPairingError(TerminalPairingError::codeUnavailable, 404);
        throw;
    }
}

// Sends the same path and body as the registration in beginImpl, but here the reply is parsed for
// the state of the request.
QCoro::Task<TerminalAuthPollResponse> pollImpl(QUrl serverURL, KivoKit::URLSession session,
                                               QByteArray requestID, KivoKit::CancellationToken token) {
    const QString publicKey = KivoKit::Base64Coding::encode(requestID, KivoKit::Base64Variant::base64);
    const QString path = QStringLiteral("/v1/auth/request");
    const QByteArray body = AuthRequestBody{publicKey, true}.toJson();
    const QByteArray reply = co_await post(serverURL, session, path, body, token);
    auto response = TerminalAuthPollResponse::fromJson(reply);
    if (!response)
        throw TerminalPairingError(TerminalPairingError::invalidResponse);
    co_return *response;
}

} // namespace

TerminalPairingClient::TerminalPairingClient(QUrl serverURL, QNetworkAccessManager* manager,
                                             std::chrono::milliseconds requestTimeout)
    : m_serverURL(std::move(serverURL)), m_session(manager, requestTimeout) {}

QUrl TerminalPairingClient::endpointURL(const QUrl& serverURL, const QString& endpointPath) {
    if (!KivoKit::isHttpURL(serverURL) || serverURL.host().isEmpty())
        throw TerminalPairingError(TerminalPairingError::invalidServerURL);
    // The path is read encoded and set again in tolerant mode, so an escape such as %2F survives;
    // the default decoded mode of setPath would turn its percent sign into %25.
    QString path = serverURL.path(QUrl::FullyEncoded);
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    QUrl url = serverURL;
    url.setFragment(QString());
    url.setPath(path + endpointPath, QUrl::TolerantMode);
    if (!url.isValid())
        throw TerminalPairingError(TerminalPairingError::invalidServerURL);
    return url;
}

// Not a coroutine itself: it hands copies of the members to a free one, so the running task never
// touches this object.
QCoro::Task<PairingCodeGrant> TerminalPairingClient::begin(QByteArray requestID,
                                                           KivoKit::CancellationToken token) {
    return beginImpl(m_serverURL, m_session, std::move(requestID), std::move(token));
}

QCoro::Task<TerminalAuthPollResponse> TerminalPairingClient::poll(QByteArray requestID,
                                                                  KivoKit::CancellationToken token) {
    return pollImpl(m_serverURL, m_session, std::move(requestID), std::move(token));
}

// The key pair must be the one whose public key was sent with the request, or decryption fails.
// Each accepted plaintext layout yields the token, the key material and a fingerprint of the
// content public key.
TerminalPairingOutcome TerminalPairingClient::complete(const TerminalAuthPollResponse& response,
                                                       const KivoKit::BoxKeyPair& requestKeyPair) const {
    if (response.state != QLatin1String("authorized") || !response.token || response.token->isEmpty())
        throw TerminalPairingError(TerminalPairingError::invalidResponse);
    if (!response.response)
        throw TerminalPairingError(TerminalPairingError::decryptionFailed);

    QByteArray plaintext;
    try {
        const QByteArray sealed =
            KivoKit::Base64Coding::decode(*response.response, KivoKit::Base64Variant::base64);
        plaintext = KivoKit::Box::decrypt(sealed, requestKeyPair.secretKey);
    } catch (const KivoKit::Base64CodingError&) {
        throw TerminalPairingError(TerminalPairingError::decryptionFailed);
    } catch (const KivoKit::BoxError&) {
        throw TerminalPairingError(TerminalPairingError::decryptionFailed);
    }

    // 32 bytes are the legacy form: the plaintext is itself the secret, and the content public key
    // is derived from it.
    if (plaintext.size() == 32) {
        const KivoKit::AccountKeys keys(plaintext);
        return TerminalPairingOutcome{*response.token, TerminalPairingOutcome::Legacy{plaintext},
                                      fingerprint(keys.contentPublicKey())};
    }
    // 33 bytes with a leading zero carry the content public key in the remaining 32. The size test
    // must come first, since at(0) needs a non-empty array.
    if (plaintext.size() == 33 && plaintext.at(0) == '\0') {
        const QByteArray contentPublicKey = plaintext.mid(1);
        // Drawn afresh on every call, so completing the same response twice gives two different
        // machine keys.
        QByteArray machineKey = KivoKit::SecretBytes::random(machineKeySize).take();
        return TerminalPairingOutcome{*response.token,
                                      TerminalPairingOutcome::DataKey{contentPublicKey, machineKey},
                                      fingerprint(contentPublicKey)};
    }
    // Any other layout ends here, such as 31 bytes, or 33 with a non-zero first byte. The bytes
    // may still be secret, so they are wiped before the throw.
    KivoKit::wipeSecret(plaintext);
    throw TerminalPairingError(TerminalPairingError::decryptionFailed);
}

// The key follows the question mark directly, without a parameter name. It uses the URL alphabet,
// unlike the request bodies: a key starting fb ff begins "-_" here and "+/" there, so the two
// texts can't be compared directly.
QString pairingURL(const QByteArray& requestPublicKey) {
    return QStringLiteral("kivo://terminal?") +
           KivoKit::Base64Coding::encode(requestPublicKey, KivoKit::Base64Variant::base64url);
}

} // namespace VantorMac
