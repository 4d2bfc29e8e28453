#pragma once

// The relay server's REST client. Every endpoint goes through one request builder (URL, headers, bearer
// token, one refresh and resend after a 401 when the client can renew its token) and one transport (one
// exchange, one "http" diagnostics event, typed failures, decoding by the reply type's rule). The account
// layer wires an AuthSession in (authenticatedAPI, KivoKit/Auth); this client knows only token callbacks.
//
// Threading: a client is a value, cheap to copy; copies share the URL session and the token callbacks. Call
// it on the thread that made its URL session. Every operation is a coroutine taking a CancellationToken; a
// cancelled caller gets KivoKit::CancelledError, never a KivoAPIError.

#include "KivoKit/API/KivoAPIError.h"
#include "KivoKit/API/KivoAPIRecords.h"
#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Models/KivoAPILogger.h"
#include "KivoKit/Models/Pages.h"
#include "KivoKit/Models/RecordDecoder.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace KivoKit {

// A reply type for which a successful empty body stands for a valid reply.
template <typename T>
concept EmptyResponse = requires {
    { T::empty() } -> std::same_as<T>;
};

namespace detail {
template <typename T> struct IsOptional : std::false_type {};
template <typename U> struct IsOptional<std::optional<U>> : std::true_type { using Value = U; };
// Logs and throws KivoAPIError::decoding for a JSON reply that did not decode.
[[noreturn]] void failDecoding(const DecodingError& error, const KivoAPILogger& logger,
                               const QString& context);
} // namespace detail

class KivoAPI {
public:
    using QueryItem = KivoKit::QueryItem;
    using CreateSessionRequest = KivoKit::CreateSessionRequest;
    using OutgoingMessage = KivoKit::OutgoingMessage;
    using AttachmentUploadResponse = KivoKit::AttachmentUploadResponse;
    using KeyValueResponse = KivoKit::KeyValueResponse;
    using KeyValueMutation = KivoKit::KeyValueMutation;
    using KeyValueMutationResponse = KivoKit::KeyValueMutationResponse;

    // A token source for clients without fixed credentials; any failure it throws fails the request unsent.
    using TokenProvider = std::function<QCoro::Task<QString>(CancellationToken)>;
    // Renews the token the server refused (the argument) and returns the one to use from now on; any failure
    // it throws fails the request in place of unauthorized.
    using TokenRefresher = std::function<QCoro::Task<QString>(QString, CancellationToken)>;

    static const QString clientHeader;                                 // "ios/1.0.0", sent as "X-Kivo-Client"
    static constexpr std::int64_t latestSequenceSentinel = 2147483647; // "before_seq" of the newest page

    // A new URL session with the default configuration and a 20-second request time-out.
    static URLSession defaultSession();

    // Each sets KivoDiagnostics::shared()'s server URL to the client's.
    KivoAPI(Credentials credentials, URLSession session, KivoAPILogger logger = KivoAPILogger::disabled());
    // Every request's token comes from `tokenProvider`; attachment transfers carry none.
    KivoAPI(QUrl serverURL, TokenProvider tokenProvider, URLSession session,
            KivoAPILogger logger = KivoAPILogger::disabled());
    // A client that can renew its token: `tokenProvider` gives the token of every request and of the
    // attachment transfers to the server's own origin; after a 401, `refresh` renews the refused token once
    // and the request is sent once more.
    KivoAPI(QUrl serverURL, TokenProvider tokenProvider, TokenRefresher refresh, URLSession session,
            KivoAPILogger logger = KivoAPILogger::disabled());

    const QUrl& serverURL() const { return m_serverURL; }
    const std::optional<Credentials>& credentials() const { return m_credentials; }
    const URLSession& session() const { return m_session; }
    const KivoAPILogger& logger() const { return m_logger; }

    // --- URL builder and shared encoder ---------------------------------------------------------------

    // Percent-encodes every byte of the UTF-8 form except A-Z a-z 0-9 - . _ ~ ("%2F", "%20", "%C3%A9").
    static QString percentEncode(const QString& text);
    // base + path (each "/"-separated piece encoded when `encodePath`) + query. Throws
    // KivoAPIError::invalidURL.
    static QUrl url(const QUrl& base, const QString& path, bool encodePath,
                    const QList<QueryItem>& query = {});
    // The one encoder of request bodies: compact, keys as written, slashes plain.
    static QByteArray encode(const nlohmann::json& value);

    // --- Transport -------------------------------------------------------------------------------------

    // One exchange of a finished request: records one "http" event, then fails with unauthorized (401),
    // http (any other status outside 2xx), network (a URLError), invalidResponse (no HTTP reply), or passes
    // CancelledError / URLError(cancelled) on unchanged; a 2xx body is decoded by T's rule (its own tolerant
    // decoder; else T::empty() for a zero-byte body; else JSON, whose failure logs one line and throws
    // decoding).
    template <typename T>
    static QCoro::Task<T> transport(HTTPRequest request, URLSession session, KivoAPILogger logger,
                                    QString decodingContext, CancellationToken token = {}) {
        auto exchange = transportExchange(std::move(request), std::move(session), std::move(token));
        const QByteArray body = co_await std::move(exchange);
        co_return decodeReply<T>(body, logger, decodingContext);
    }

    // The non-decoding half of the transport: the 2xx body.
    static QCoro::Task<QByteArray> transportExchange(HTTPRequest request, URLSession session,
                                                     CancellationToken token = {});

    template <typename T>
    static T decodeReply(const QByteArray& body, const KivoAPILogger& logger, const QString& context) {
        if constexpr (TolerantResponse<T>) {
            return T::decode(body, logger);
        } else {
            if constexpr (EmptyResponse<T>) {
                if (body.isEmpty())
                    return T::empty();
            }
            try {
                const nlohmann::json json = Json::parseFragment(body);
                if constexpr (detail::IsOptional<T>::value) {
                    if (json.is_null())
                        return std::nullopt;
                    return T(detail::IsOptional<T>::Value::fromJson(json, CodingPath()));
                } else {
                    return T::fromJson(json, CodingPath());
                }
            } catch (const DecodingError& error) {
                detail::failDecoding(error, logger, context);
            }
        }
    }

    // --- Request builder -------------------------------------------------------------------------------

    // method + path below the server URL + query, with an already encoded JSON body. Fails unsent with
    // CancelledError, invalidURL, the token provider's error, or invalidResponse for a token holding CR, LF
    // or NUL (it would forge headers). After a 401, a client that can renew its token renews the refused one
    // once and resends once; the refresh's error replaces unauthorized.
    template <typename T>
    QCoro::Task<T> request(QString method, QString path, QList<QueryItem> query = {},
                           std::optional<QByteArray> body = std::nullopt, bool preEncodedPath = false,
                           CancellationToken token = {}) const {
        const KivoAPI self = *this; // the caller's client may be gone before we resume
        const QString context = method + QLatin1Char(' ') + path;
        auto raw = self.requestBody(std::move(method), std::move(path), std::move(query), std::move(body),
                                    preEncodedPath, std::move(token));
        const QByteArray reply = co_await std::move(raw);
        co_return decodeReply<T>(reply, self.m_logger, context);
    }

    // --- Sessions and messages -------------------------------------------------------------------------

    QCoro::Task<SessionPage> sessions(SessionPageQuery query, CancellationToken token = {}) const;
    // Follows "nextCursor" until there is none or one repeats (that page is not added); empty pages do not
    // end it. A failure on any page fails the whole call.
    QCoro::Task<std::vector<Session>> allSessions(std::int64_t limit, CancellationToken token = {}) const;
    QCoro::Task<std::vector<Session>> activeSessions(std::optional<std::int64_t> limit = std::nullopt,
                                                     CancellationToken token = {}) const;
    QCoro::Task<Session> createSession(CreateSessionRequest body, CancellationToken token = {}) const;
    QCoro::Task<SuccessResponse> archiveSession(QString id, CancellationToken token = {}) const;
    QCoro::Task<SuccessResponse> deleteSession(QString id, CancellationToken token = {}) const;
    QCoro::Task<MessagePage> messages(QString sessionID, std::optional<MessageQuery> query = std::nullopt,
                                      std::optional<std::int64_t> limit = std::nullopt,
                                      CancellationToken token = {}) const;
    QCoro::Task<MessagePage> latestMessages(QString sessionID, std::int64_t limit,
                                            CancellationToken token = {}) const;
    // Pages forward from `after` while the page says there is more and its highest seq moved forward.
    QCoro::Task<std::vector<SessionMessage>> allMessages(QString sessionID, std::int64_t after,
                                                         std::int64_t limit,
                                                         CancellationToken token = {}) const;
    // The whole batch in one exchange; an error means the batch was not taken.
    QCoro::Task<SendMessagesResponse> sendMessages(QString sessionID, std::vector<OutgoingMessage> messages,
                                                   CancellationToken token = {}) const;

    // --- Attachments -----------------------------------------------------------------------------------

    QCoro::Task<AttachmentUploadResponse> requestAttachmentUpload(QString sessionID, QString filename,
                                                                  std::int64_t size,
                                                                  CancellationToken token = {}) const;
    // The granted URL text, exactly as the server wrote it.
    QCoro::Task<QString> requestAttachmentDownload(QString sessionID, QString ref,
                                                   CancellationToken token = {}) const;
    // The two transfers talk to a granted URL (http or https only; anything else fails unsent with
    // URLError::unsupportedURL). The bearer token goes along only when the URL's scheme and host text equal
    // the server's exactly; it comes from the fixed credentials or a client that can renew its token, never
    // from a token provider alone. No refresh, no diagnostics event, no client header. A failed load throws
    // URLError; a reply outside 2xx (401 included) throws invalidResponse.
    QCoro::Task<QByteArray> downloadAttachment(QString url, CancellationToken token = {}) const;
    // "PUT" (any case) sends the raw bytes; "POST" a multipart form, never with the token; any other method
    // fails unsent with http(501, "Unsupported attachment upload method"). A form field whose name or value
    // holds a double quote, CR or LF would break the part headers: such a grant is refused unsent with
    // invalidResponse.
    QCoro::Task<void> uploadAttachment(QByteArray data, AttachmentUploadResponse grant,
                                       CancellationToken token = {}) const;

    // --- Machines, push tokens, key-value store, terminal auth -----------------------------------------

    QCoro::Task<std::vector<Machine>> machines(CancellationToken token = {}) const;
    QCoro::Task<Machine> machine(QString id, CancellationToken token = {}) const;
    QCoro::Task<SuccessResponse> registerPushToken(QString pushToken, CancellationToken token = {}) const;
    QCoro::Task<SuccessResponse> deletePushToken(QString pushToken, CancellationToken token = {}) const;
    // Absent for a 404 or a null body.
    QCoro::Task<std::optional<KeyValueResponse>> getValue(QString key, CancellationToken token = {}) const;
    // Resends with the server's version after a refused mutation, at most `mutationAttempts` exchanges in
    // all; then, or for a refusal without a version, invalidResponse.
    static constexpr int mutationAttempts = 5;
    QCoro::Task<void> mutateValue(KeyValueMutation mutation, CancellationToken token = {}) const;
    QCoro::Task<TerminalAuthStatusResponse> terminalStatus(QByteArray publicKey,
                                                           CancellationToken token = {}) const;
    QCoro::Task<SuccessResponse> approveTerminal(QByteArray publicKey, QByteArray answer,
                                                 CancellationToken token = {}) const;

private:
    KivoAPI(std::optional<Credentials> credentials, QUrl serverURL, TokenProvider tokenProvider,
            TokenRefresher refresh, URLSession session, KivoAPILogger logger);

    // The request builder without the decoding: the body of the 2xx reply.
    QCoro::Task<QByteArray> requestBody(QString method, QString path, QList<QueryItem> query,
                                        std::optional<QByteArray> body, bool preEncodedPath,
                                        CancellationToken token) const;
    // The token of the attachment transfers, if any.
    QCoro::Task<std::optional<QString>> transferToken(CancellationToken token) const;

    std::optional<Credentials> m_credentials;
    QUrl m_serverURL;
    TokenProvider m_tokenProvider;
    TokenRefresher m_refresh;
    URLSession m_session;
    KivoAPILogger m_logger;
};

} // namespace KivoKit
