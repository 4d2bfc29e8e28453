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
#include "KivoKit/Crypto/AuthChallenge.h"
#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Models/KivoAPILogger.h"
#include "KivoKit/Models/Pages.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace KivoKit {

class KivoAPIPrivate;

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

    const QUrl& serverURL() const;
    const std::optional<Credentials>& credentials() const;
    const URLSession& session() const;
    const KivoAPILogger& logger() const;

    // --- URL builder and shared encoder ---------------------------------------------------------------

    // Percent-encodes every byte of the UTF-8 form except A-Z a-z 0-9 - . _ ~ ("%2F", "%20", "%C3%A9").
    static QString percentEncode(const QString& text);
    // base + path (each "/"-separated piece encoded when `encodePath`) + query. Throws
    // KivoAPIError::invalidURL.
    static QUrl url(const QUrl& base, const QString& path, bool encodePath,
                    const QList<QueryItem>& query = {});
    // The one encoder of request bodies: compact, keys as written, slashes plain.
    static QByteArray encode(const nlohmann::json& value);

    // --- Login ---------------------------------------------------------------------------------------------

    // POST "/v1/auth" below `serverURL` with the signed challenge: no client header, no token, no refresh;
    // one "http" event. The signed challenge never follows a redirect to another origin: such a 3xx fails the
    // login as http. Throws invalidURL (nothing sent), the transport's KivoAPIError (401 unauthorized, other
    // statuses http, an unreadable reply decoding), or CancelledError.
    static QCoro::Task<AuthTokenResponse> login(QUrl serverURL, AuthChallengeResponse challenge,
                                                URLSession session, CancellationToken token = {});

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
    // The two transfers talk to a granted URL (http or https with a host only; anything else fails unsent
    // with URLError::unsupportedURL). The bearer token goes along only when the URL's scheme and host text
    // equal the server's exactly and its port is the server's (a default port written out or left out alike);
    // it comes from the fixed credentials or a client that can renew its token, never from a token provider
    // alone. No refresh, no diagnostics event, no client header. A failed load throws URLError; a reply
    // outside 2xx (401 included) throws invalidResponse.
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
    friend class KivoAPIPrivate;
    std::shared_ptr<const KivoAPIPrivate> d; // shared by copies, never changed
};

} // namespace KivoKit
