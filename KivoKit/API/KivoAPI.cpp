/*
 * Turns client operations into HTTP requests and typed replies. Endpoint methods assemble a path,
 * query items and a JSON body and hand them, with the client's shared state, to
 * KivoAPIPrivate::request; requestBody builds the URL and obtains the token, and transportExchange
 * sends the request and sorts failures into KivoAPIError kinds. Attachment transfers take another
 * route: they go to a URL the server granted, through transfer(), and carry the token only if
 * sameServer accepts the target. The state is constant and held by shared pointer, so a suspended
 * coroutine that copied the pointer can outlive the client it was called on.
 */
#include "KivoKit/API/KivoAPI_p.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"
#include "KivoKit/HTTP/RecordedExchange.h"
#include "KivoKit/HTTP/URLError.h"

#include <QSet>
#include <QStringDecoder>
#include <QUuid>

#include <cctype>

namespace KivoKit {

const QString KivoAPI::clientHeader = QStringLiteral("ios/1.0.0");

namespace detail {
// Never returns normally. The context goes only into the log line; the exception carries the
// decoder's text alone, so a caller that needs to know which call failed must look at the log.
void failDecoding(const DecodingError& error, const KivoAPILogger& logger, const QString& context) {
    const QString text = QString::fromUtf8(error.what());
    logger.log(QStringLiteral("KivoAPI decoding failed for ") + context + QStringLiteral(": ") + text);
    throw KivoAPIError::makeDecoding(text);
}
} // namespace detail

namespace {

// Plain ASCII ranges keep the answer independent of the C locale. Bytes of 0x80 and above fall
// outside all of them, whether char is signed or not, so percentEncode escapes each byte of a
// multi-byte character.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A caller's own encoded path may hold only what a URL path can: anything else ("?", "#", a blank, a
// stray "%") would change what the URL says instead of failing.
bool isEncodedPath(const QString& path) {
    // Characters are accepted one by one and the first bad one ends the check. An empty path
    // passes, since the loop never runs.
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        // The range test has to come before the narrowing to char: U+0141 cut to eight bits is
        // 0x41 and would pass as "A".
        if (c.unicode() < 0x80 &&
            (isUnreserved(char(c.unicode())) || QStringView(u"!$&'()*+,;=:@/").contains(c)))
            continue;
        // An escape needs both digits inside the string, so "%4" at the end is refused. toLatin1()
        // gives 0 for a character outside Latin-1, which is no hex digit, and the unsigned cast
        // keeps the argument in the range isxdigit is defined for.
        if (c == QLatin1Char('%') && i + 2 < path.size() &&
            std::isxdigit((unsigned char)path[i + 1].toLatin1()) &&
            std::isxdigit((unsigned char)path[i + 2].toLatin1())) {
            // Moves to the second hex digit; the loop's own increment then steps past the escape.
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// The message of a refused reply: the server's "error" text, else the first 500 bytes as UTF-8 text.
QString refusalMessage(const QByteArray& body) {
    // A body that is not JSON, is not an object, or has a missing, null or non-string "error" ends
    // up at the raw text below, so parsing trouble here never hides the HTTP status being
    // reported. An "error" that is an empty string is still returned as it is.
    try {
        const nlohmann::json json = Json::parseFragment(body);
        if (json.is_object()) {
            const auto it = json.find("error");
            if (it == json.end() || it->is_null()) {
                // no message of its own: fall through to the body text
            } else if (it->is_string()) {
                return QString::fromStdString(it->get<std::string>());
            }
        }
    } catch (const DecodingError&) {
    }
    // Cutting before decoding bounds the work and the message size even when a proxy answers with
    // a large page.
    const QByteArray head = body.left(500);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(head);
    // The decoder converts when its result is assigned to a QString, so the error flag means
    // something only after that line. With the Stateless flag an incomplete sequence at the end of
    // the input counts as an error too.
    if (decoder.hasError())
        return QStringLiteral("<non-utf8 body>");
    return text;
}

// Checks the token before it becomes part of a header, so a refused one fails the operation before
// the request that would carry it is sent. Provided, renewed and fixed tokens all pass through
// here.
QByteArray bearer(const QString& token) {
    if (!isSafeHeaderValue(token))
        throw KivoAPIError(KivoAPIError::invalidResponse);
    return "Bearer " + token.toUtf8();
}

bool safeFormText(const QString& text) {
    return !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\r')) &&
           !text.contains(QLatin1Char('\n'));
}

} // namespace

URLSession KivoAPI::defaultSession() {
    return URLSession(URLSession::defaultRequestTimeout);
}

namespace {

// The common end of the three constructors. The arguments they leave empty decide later behaviour:
// requestBody tests the provider first and then the credentials, and an empty refresher switches
// renewal off.
std::shared_ptr<const KivoAPIPrivate> makeState(std::optional<Credentials> credentials, QUrl serverURL,
                                                KivoAPI::TokenProvider tokenProvider,
                                                KivoAPI::TokenRefresher refresh, URLSession session,
                                                KivoAPILogger logger) {
    // Must run before the next statement, which moves the URL away.
    KivoDiagnostics::shared().setServerURL(serverURL);
    // The values are positional and have to stay in the order KivoAPIPrivate expects. Making the
    // object const lets overlapping operations read it without one changing what another sees.
    return std::make_shared<const KivoAPIPrivate>(KivoAPIPrivate{std::move(credentials), std::move(serverURL),
                                                                 std::move(tokenProvider), std::move(refresh),
                                                                 std::move(session), std::move(logger)});
}

} // namespace

// The credentials are copied, not moved, because the same argument list also reads
// credentials.serverURL and the order in which arguments are evaluated is not fixed.
KivoAPI::KivoAPI(Credentials credentials, URLSession session, KivoAPILogger logger)
    : d(makeState(credentials, credentials.serverURL, {}, {}, std::move(session), std::move(logger))) {}

// With the refresher left empty, requestBody passes a 401 straight to the caller and transferToken
// yields no token.
KivoAPI::KivoAPI(QUrl serverURL, TokenProvider tokenProvider, URLSession session, KivoAPILogger logger)
    : d(makeState(std::nullopt, std::move(serverURL), std::move(tokenProvider), {}, std::move(session),
                  std::move(logger))) {}

KivoAPI::KivoAPI(QUrl serverURL, TokenProvider tokenProvider, TokenRefresher refresh, URLSession session,
                 KivoAPILogger logger)
    : d(makeState(std::nullopt, std::move(serverURL), std::move(tokenProvider), std::move(refresh),
                  std::move(session), std::move(logger))) {}

const QUrl& KivoAPI::serverURL() const {
    return d->serverURL;
}

const std::optional<Credentials>& KivoAPI::credentials() const {
    return d->credentials;
}

const URLSession& KivoAPI::session() const {
    return d->session;
}

const KivoAPILogger& KivoAPI::logger() const {
    return d->logger;
}

// Works on UTF-8 bytes, not on characters, so one character can give several escapes. A "%" in the
// input is escaped as well, which means text that is already encoded must not be passed in again:
// "%20" would become "%2520".
QString KivoAPI::percentEncode(const QString& text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QString out;
    // Only a lower bound: an escaped byte takes three characters, and the string grows as needed.
    out.reserve(utf8.size());
    for (const char c : utf8) {
        if (isUnreserved(c)) {
            out += QLatin1Char(c);
        } else {
            // Without the unsigned cast a byte such as 0xC3 could be negative and index before the
            // table. As unsigned, 0xC3 >> 4 is 12 and 0xC3 & 0xF is 3, which gives "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out += QLatin1Char('%');
            out += QLatin1Char(hex[byte >> 4]);
            out += QLatin1Char(hex[byte & 0xF]);
        }
    }
    return out;
}

QUrl KivoAPI::url(const QUrl& base, const QString& path, bool encodePath, const QList<QueryItem>& query) {
    if (!base.isValid() || base.isEmpty())
        throw KivoAPIError(KivoAPIError::invalidURL);

    QString joined = path;
    // A path given as already encoded is checked and then used unchanged; encoding it again would
    // turn its "%" signs into "%25".
    if (!encodePath && !isEncodedPath(path))
        throw KivoAPIError(KivoAPIError::invalidURL);
    if (encodePath) {
        // Splitting first keeps "/" as the separator, since percentEncode would escape it. Empty
        // parts are kept so that doubled and trailing slashes survive: "a b//c/" becomes
        // "a%20b//c/".
        QStringList pieces = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
        for (QString& piece : pieces)
            if (!piece.isEmpty())
                piece = percentEncode(piece);
        joined = pieces.join(QLatin1Char('/'));
    }
    // One slash at most is dropped on each side of the joint and exactly one is put back. Base
    // path "/api/" with "/v1/auth" gives "/api" and "v1/auth", hence "/api/v1/auth"; a base path
    // of "/" gives "/v1/auth".
    QString basePath = base.path(QUrl::FullyEncoded);
    if (basePath == QLatin1String("/"))
        basePath.clear();
    else if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    if (joined.startsWith(QLatin1Char('/')))
        joined.remove(0, 1);
    const QString newPath = basePath + QLatin1Char('/') + joined; // an empty base path gives "/" + path

    // Without an authority a path starting with "//" would be read back as one (RFC 3986, 3.3).
    if (base.authority().isEmpty() && newPath.startsWith(QLatin1String("//")))
        throw KivoAPIError(KivoAPIError::invalidURL);
    // The URL is put together as encoded text from here on, so that escapes already in the path,
    // such as "%2F", are not decoded and written back differently. What remains of the base is its
    // scheme and authority.
    QString text =
        QString::fromUtf8(base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment));
    text += newPath;
    // Query items replace the base URL's own query; they are not merged with it. Only a call
    // without items keeps the base's query.
    if (!query.isEmpty()) {
        QStringList items;
        // An item without a value is written as "name=", the same as one with an empty value.
        for (const QueryItem& item : query)
            items << percentEncode(item.name) + QLatin1Char('=') +
                         percentEncode(item.value.value_or(QString()));
        text += QLatin1Char('?') + items.join(QLatin1Char('&'));
    } else if (base.hasQuery()) {
        text += QLatin1Char('?') + base.query(QUrl::FullyEncoded);
    }
    if (base.hasFragment())
        text += QLatin1Char('#') + base.fragment(QUrl::FullyEncoded);

    // Strict parsing reports text that is not a valid URL, where tolerant parsing would try to
    // repair it and could send the request somewhere other than the text says.
    const QUrl result = QUrl::fromEncoded(text.toUtf8(), QUrl::StrictMode);
    if (!result.isValid())
        throw KivoAPIError(KivoAPIError::invalidURL);
    return result;
}

QByteArray KivoAPI::encode(const nlohmann::json& value) {
    return Json::dump(value);
}

// One exchange without any retry. It returns the body only for a 2xx status; the other outcomes
// leave as exceptions, which is what lets requestBody decide about a renewal by the error kind
// alone.
QCoro::Task<QByteArray> KivoAPIPrivate::transportExchange(HTTPRequest request, URLSession session,
                                                          CancellationToken token) {
    HTTPResponse response;
    try {
        // The request and session are parameters taken by value, so they belong to this coroutine
        // and can be moved on.
        auto exchange = recordedExchange(std::move(request), std::move(session), KivoDiagnostics::shared(),
                                         std::move(token));
        response = co_await std::move(exchange);
    } catch (const CancelledError&) {
        throw;
    } catch (const URLError& error) {
        // A cancellation reported by the URL layer is passed on as it is, so that it is not
        // mistaken for a network failure. The broad std::exception handler stays last, or it could
        // take over cases the earlier handlers tell apart.
        if (error.code == URLError::cancelled)
            throw;
        throw KivoAPIError::makeNetwork(error.code);
    } catch (const std::exception&) {
        throw KivoAPIError::makeNetwork(URLError::unknown);
    }
    // Status 0 means there is no HTTP status to report. The test comes before the range check
    // below, which would otherwise turn it into an http error with status 0.
    if (response.status == 0)
        throw KivoAPIError(KivoAPIError::invalidResponse);
    // Needs its own kind ahead of the range check, because requestBody renews the token only for
    // unauthorized.
    if (response.status == 401)
        throw KivoAPIError(KivoAPIError::unauthorized);
    // A 3xx that reaches this point is a failure as well, reported with its status and message.
    if (response.status < 200 || response.status > 299)
        throw KivoAPIError::makeHTTP(response.status, refusalMessage(response.body));
    co_return response.body;
}

// Takes the shared state and all arguments by value because the coroutine can be suspended several
// times, and references to the caller's objects might not survive that.
QCoro::Task<QByteArray> KivoAPIPrivate::requestBody(Shared self, QString method, QString path,
                                                    QList<QueryItem> query, std::optional<QByteArray> body,
                                                    PathEncoding pathEncoding, CancellationToken token) {
    token.throwIfCancelled();
    HTTPRequest request;
    // Built before a token is asked for, so a bad path or server URL fails without running the
    // provider.
    request.url = KivoAPI::url(self->serverURL, path, pathEncoding == PathEncoding::encode, query);
    request.method = method;

    // Kept beyond the first attempt, because the refresher must be told which token was refused.
    // It stays empty if the client has neither a provider nor credentials.
    QString used;
    if (self->tokenProvider) {
        auto provided = self->tokenProvider(token);
        used = co_await std::move(provided);
    } else if (self->credentials) {
        used = self->credentials->token;
    }
    request.setHeader("X-Kivo-Client", KivoAPI::clientHeader.toUtf8());
    // The content type is set only with a body. A body holding the JSON text "null" still counts
    // as one, while nullopt sends neither.
    if (body) {
        request.setHeader("Content-Type", "application/json");
        request.body = std::move(body);
    }
    request.setCredentialHeader("Authorization", bearer(used));

    try {
        // The request is copied here, not moved: the resend below needs the same URL, headers and
        // body again.
        auto first = transportExchange(request, self->session, token);
        const QByteArray reply = co_await std::move(first);
        co_return reply;
    } catch (const KivoAPIError& error) {
        // C++ does not allow co_await inside a catch handler. The handler therefore only rethrows
        // what cannot be renewed, and the one renewable case falls out of the try block to the
        // code below.
        if (error.kind != KivoAPIError::unauthorized || !self->refresh)
            throw;
    }
    // Refused token on a client that can renew it: renew once, resend once.
    auto refresh = self->refresh(used, token);
    const QString renewed = co_await std::move(refresh);
    request.setCredentialHeader("Authorization", bearer(renewed));
    // Runs outside the try block, so a second 401 reaches the caller as unauthorized and cannot
    // start another renewal.
    auto second = transportExchange(request, self->session, token);
    const QByteArray reply = co_await std::move(second);
    co_return reply;
}

// --- Login -------------------------------------------------------------------------------------------------

QCoro::Task<AuthTokenResponse> KivoAPI::login(QUrl serverURL, AuthChallengeResponse challenge,
                                              URLSession session, CancellationToken token) {
    // Uses no client state, as the method is static and runs before any token exists. A bad server
    // URL throws from url() before anything is sent.
    HTTPRequest request;
    request.url = url(serverURL, QStringLiteral("/v1/auth"), true);
    request.method = QStringLiteral("POST");
    request.setHeader("Content-Type", "application/json");
    request.body = encode(challenge.toJson());
    // Another origin handed the signed challenge could present it here for a token of its own.
    request.carriesCredential = true;
    auto exchange = KivoAPIPrivate::transport<AuthTokenResponse>(
        std::move(request), std::move(session), KivoAPILogger::disabled(), QStringLiteral("POST /v1/auth"),
        std::move(token));
    co_return co_await std::move(exchange);
}

// --- Sessions and messages ---------------------------------------------------------------------------------

QCoro::Task<SessionPage> KivoAPI::sessions(SessionPageQuery query, CancellationToken token) const {
    // Only filters that are set are sent. If none is, the list stays empty and url() keeps any
    // query the server URL has of its own.
    QList<QueryItem> items;
    if (query.cursor)
        items.append({QStringLiteral("cursor"), *query.cursor});
    if (query.limit)
        items.append({QStringLiteral("limit"), QString::number(*query.limit)});
    if (query.changedSince)
        items.append({QStringLiteral("changedSince"), QString::number(*query.changedSince)});
    auto call = KivoAPIPrivate::request<SessionPage>(d, QStringLiteral("GET"), QStringLiteral("/v2/sessions"),
                                                     items, std::nullopt, PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<std::vector<Session>> KivoAPI::allSessions(std::int64_t limit, CancellationToken token) const {
    // The loop resumes after each page, when the object it was called on may be gone; the copy
    // keeps the shared state alive.
    const KivoAPI self = *this;
    QSet<QString> seen;
    std::optional<QString> cursor;
    std::vector<Session> result;
    for (;;) {
        token.throwIfCancelled();
        // The limit is passed on with each page request. It bounds a page, not the total number of
        // sessions returned.
        const SessionPageQuery query{cursor, limit, std::nullopt};
        auto call = self.sessions(query, token);
        const SessionPage page = co_await std::move(call);
        // The cursor is checked before the page is added, which stops a server that sends cursors
        // in a circle. If the pages answer with next cursors A, B and A, the first two pages are
        // returned and the third is dropped.
        if (page.nextCursor) {
            if (seen.contains(*page.nextCursor))
                co_return result;
            seen.insert(*page.nextCursor);
        }
        // Added before the test for the end, so the last page, which has no next cursor, is still
        // included.
        result.insert(result.end(), page.sessions.begin(), page.sessions.end());
        if (!page.nextCursor)
            co_return result;
        cursor = page.nextCursor;
    }
}

QCoro::Task<std::vector<Session>> KivoAPI::activeSessions(std::optional<std::int64_t> limit,
                                                          CancellationToken token) const {
    QList<QueryItem> items;
    if (limit)
        items.append({QStringLiteral("limit"), QString::number(*limit)});
    auto call =
        KivoAPIPrivate::request<SessionPage>(d, QStringLiteral("GET"), QStringLiteral("/v2/sessions/active"),
                                             items, std::nullopt, PathEncoding::encode, token);
    // One exchange only: a next cursor in this reply is not followed, unlike in allSessions.
    const SessionPage page = co_await std::move(call);
    co_return page.sessions;
}

QCoro::Task<Session> KivoAPI::createSession(CreateSessionRequest body, CancellationToken token) const {
    const QByteArray encoded = encode(body.toJson());
    auto call = KivoAPIPrivate::request<SessionEnvelope>(
        d, QStringLiteral("POST"), QStringLiteral("/v1/sessions"), {}, encoded, PathEncoding::encode, token);
    const SessionEnvelope envelope = co_await std::move(call);
    co_return envelope.session;
}

QCoro::Task<SuccessResponse> KivoAPI::archiveSession(QString id, CancellationToken token) const {
    // Sends the JSON text "null" as the body, so the request also carries a JSON content type;
    // deleteSession passes nullopt and sends neither.
    const QByteArray null = encode(nullptr);
    const QString path = QStringLiteral("/v1/sessions/") + id + QStringLiteral("/archive");
    auto call = KivoAPIPrivate::request<SuccessResponse>(d, QStringLiteral("POST"), path, {}, null,
                                                         PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<SuccessResponse> KivoAPI::deleteSession(QString id, CancellationToken token) const {
    const QString path = QStringLiteral("/v1/sessions/") + id;
    auto call = KivoAPIPrivate::request<SuccessResponse>(d, QStringLiteral("DELETE"), path, {}, std::nullopt,
                                                         PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<MessagePage> KivoAPI::messages(QString sessionID, std::optional<MessageQuery> query,
                                           std::optional<std::int64_t> limit, CancellationToken token) const {
    QList<QueryItem> items;
    if (query)
        items.append(query->queryItem());
    if (limit)
        items.append({QStringLiteral("limit"), QString::number(*limit)});
    const QString path = QStringLiteral("/v3/sessions/") + sessionID + QStringLiteral("/messages");
    auto call = KivoAPIPrivate::request<MessagePage>(d, QStringLiteral("GET"), path, items, std::nullopt,
                                                     PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<MessagePage> KivoAPI::latestMessages(QString sessionID, std::int64_t limit,
                                                 CancellationToken token) const {
    // Asks for messages before 2147483647, the largest signed 32-bit value. This gives the newest
    // page only as long as sequence numbers stay below it.
    auto call = messages(sessionID, MessageQuery::before(latestSequenceSentinel), limit, token);
    co_return co_await std::move(call);
}

QCoro::Task<std::vector<SessionMessage>> KivoAPI::allMessages(QString sessionID, std::int64_t after,
                                                              std::int64_t limit,
                                                              CancellationToken token) const {
    // Keeps the shared state alive over the page requests, as in allSessions.
    const KivoAPI self = *this;
    std::vector<SessionMessage> result;
    std::int64_t current = after;
    for (;;) {
        token.throwIfCancelled();
        auto call = self.messages(sessionID, MessageQuery::after(current), limit, token);
        const MessagePage page = co_await std::move(call);
        // Tracks the highest sequence number on the page, so messages may come in any order.
        // Starting from 10, a page with 11, 13 and 12 gives 13, and the next request asks for
        // messages after 13.
        std::int64_t highest = current;
        bool any = false;
        for (const SessionMessage& message : page.messages()) {
            result.push_back(message);
            highest = any ? std::max(highest, message.seq) : message.seq;
            any = true;
        }
        // The second test guarantees an end. An empty page leaves highest equal to current, and a
        // page of older messages leaves it lower, so the loop stops even if the server still says
        // there is more. Messages of that last page have already been added.
        if (!page.hasMore() || highest <= current)
            co_return result;
        current = highest;
    }
}

QCoro::Task<SendMessagesResponse> KivoAPI::sendMessages(QString sessionID,
                                                        std::vector<OutgoingMessage> messages,
                                                        CancellationToken token) const {
    // Made an array explicitly, because a default json value is null: an empty batch is then sent
    // as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const OutgoingMessage& message : messages)
        list.push_back(message.toJson());
    // The nested braces make an object with one key: a list whose elements are pairs starting with
    // a string is read as an object by nlohmann::json.
    const QByteArray body = encode(nlohmann::json{{"messages", std::move(list)}});
    const QString path = QStringLiteral("/v3/sessions/") + sessionID + QStringLiteral("/messages");
    auto call = KivoAPIPrivate::request<SendMessagesResponse>(d, QStringLiteral("POST"), path, {}, body,
                                                              PathEncoding::encode, token);
    co_return co_await std::move(call);
}

// --- Attachments -------------------------------------------------------------------------------------------

QCoro::Task<AttachmentUploadResponse> KivoAPI::requestAttachmentUpload(QString sessionID, QString filename,
                                                                       std::int64_t size,
                                                                       CancellationToken token) const {
    // Only the name and the size are announced here. The bytes go out later through
    // uploadAttachment, which follows the method, URL and form fields of the returned grant.
    Json::ObjectWriter writer;
    writer.set("filename", filename);
    writer.set("size", size);
    const QByteArray body = encode(writer.take());
    const QString path =
        QStringLiteral("/v1/sessions/") + sessionID + QStringLiteral("/attachments/request-upload");
    auto call = KivoAPIPrivate::request<AttachmentUploadResponse>(d, QStringLiteral("POST"), path, {}, body,
                                                                  PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<QString> KivoAPI::requestAttachmentDownload(QString sessionID, QString ref,
                                                        CancellationToken token) const {
    Json::ObjectWriter writer;
    writer.set("ref", ref);
    const QByteArray body = encode(writer.take());
    const QString path =
        QStringLiteral("/v1/sessions/") + sessionID + QStringLiteral("/attachments/request-download");
    auto call = KivoAPIPrivate::request<AttachmentDownloadResponse>(d, QStringLiteral("POST"), path, {}, body,
                                                                    PathEncoding::encode, token);
    const AttachmentDownloadResponse reply = co_await std::move(call);
    // Handed on without a round trip through QUrl, because downloadAttachment compares the host as
    // it is written in this text.
    co_return reply.downloadUrl;
}

// The order matters: fixed credentials answer at once, and a provider is asked only if the client
// also has a refresher. An empty result tells the caller to leave the Authorization header out
// altogether.
QCoro::Task<std::optional<QString>> KivoAPIPrivate::transferToken(Shared self, CancellationToken token) {
    if (self->credentials)
        co_return self->credentials->token;
    if (self->refresh && self->tokenProvider) {
        auto provided = self->tokenProvider(std::move(token));
        co_return co_await std::move(provided);
    }
    co_return std::nullopt;
}

namespace {

// Sends a transfer request and checks its status; a reply outside 2xx is invalidResponse.
QCoro::Task<QByteArray> transfer(HTTPRequest request, URLSession session, CancellationToken token) {
    // Nothing is caught here, so a URLError or a cancellation reaches the caller unchanged, while
    // transportExchange would wrap a URLError as a network KivoAPIError.
    auto exchange = performExchange(std::move(request), std::move(session), std::move(token));
    const HTTPResponse response = co_await std::move(exchange);
    if (response.status < 200 || response.status > 299)
        throw KivoAPIError(KivoAPIError::invalidResponse);
    co_return response.body;
}

QUrl transferURL(const QString& text) {
    // The text comes from a grant and may hold characters, such as a blank, that strict parsing
    // refuses; tolerant parsing encodes them.
    const QUrl url = QUrl::fromEncoded(text.toUtf8(), QUrl::TolerantMode);
    if (!isHttpURL(url))
        throw URLError(URLError::unsupportedURL); // file:, data:, qrc: ... are never fetched
    return url;
}

} // namespace

// Decides whether a granted URL may receive the bearer token; both tests must pass. The host is
// taken from the text itself because QUrl normalizes it while parsing, for example to lower case.
// A target without a host matches only a server URL that has none either.
bool detail::sameServer(const QString& target, const QUrl& server) {
    const std::optional<QString> host = rawHost(target);
    const QString serverHost = server.host(QUrl::FullyEncoded);
    const bool hostMatches = host ? *host == serverHost : serverHost.isEmpty();
    // Another port on the same host is another service, which did not issue the token.
    return hostMatches && sameOrigin(QUrl::fromEncoded(target.toUtf8(), QUrl::TolerantMode), server);
}

QCoro::Task<QByteArray> KivoAPI::downloadAttachment(QString url, CancellationToken token) const {
    const KivoAPIPrivate::Shared self = d; // the caller's client may be gone before we resume
    HTTPRequest request;
    // Comes first so that an unsupported URL fails before a token is fetched for it.
    request.url = transferURL(url);
    request.method = QStringLiteral("GET");
    // Gets the original text, not request.url, since the host comparison depends on how the URL
    // was written.
    if (detail::sameServer(url, self->serverURL)) {
        auto source = KivoAPIPrivate::transferToken(self, token);
        if (const std::optional<QString> tokenText = co_await std::move(source))
            request.setCredentialHeader("Authorization", bearer(*tokenText));
    }
    auto call = transfer(std::move(request), self->session, token);
    co_return co_await std::move(call);
}

QCoro::Task<void> KivoAPI::uploadAttachment(QByteArray data, AttachmentUploadResponse grant,
                                            CancellationToken token) const {
    const KivoAPIPrivate::Shared self = d; // the caller's client may be gone before we resume
    const QString method = grant.method.toUpper();
    HTTPRequest request;
    request.method = method;
    // Only this branch can attach the token. A form upload relies on the fields in the grant
    // instead.
    if (method == QLatin1String("PUT")) {
        request.url = transferURL(grant.uploadUrl);
        request.setHeader("Content-Type", "application/octet-stream");
        if (detail::sameServer(grant.uploadUrl, self->serverURL)) {
            auto source = KivoAPIPrivate::transferToken(self, token);
            if (const std::optional<QString> tokenText = co_await std::move(source))
                request.setCredentialHeader("Authorization", bearer(*tokenText));
        }
        request.body = std::move(data);
    } else if (method == QLatin1String("POST")) {
        request.url = transferURL(grant.uploadUrl);
        // A fresh random boundary for each upload. The data is not searched for it, so the body
        // relies on the UUID being too unlikely to occur in the data by chance.
        const QByteArray boundary =
            "KivoBoundary-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
        QByteArray body;
        // Fields are written ahead of the file part, in the order the grant's container yields
        // them. A refused field throws while the body is still being built, so no part of the form
        // has been sent.
        if (grant.formFields) {
            for (const auto& [name, value] : *grant.formFields) {
                if (!safeFormText(name) || !safeFormText(value))
                    throw KivoAPIError(KivoAPIError::invalidResponse);
                body += "--" + boundary + "\r\n";
                body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
                body += value.toUtf8() + "\r\n";
            }
        }
        body += "--" + boundary + "\r\n";
        // The file name is a constant: the name given to requestAttachmentUpload does not appear
        // in the form.
        body += "Content-Disposition: form-data; name=\"file\"; filename=\"attachment.enc\"\r\n";
        body += "Content-Type: application/octet-stream\r\n\r\n";
        body += data;
        // The line break before the delimiter belongs to the delimiter in multipart syntax, so it
        // does not add two bytes to the file. The trailing "--" marks the end of the form.
        body += "\r\n--" + boundary + "--\r\n";
        request.setHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        request.body = std::move(body);
    } else {
        // This 501 is made locally and no server has answered; it shares the http kind with real
        // replies.
        throw KivoAPIError::makeHTTP(501, QStringLiteral("Unsupported attachment upload method"));
    }
    auto call = transfer(std::move(request), self->session, token);
    // The reply body is dropped. Success is simply the absence of an exception.
    co_await std::move(call);
}

// --- Machines, push tokens, key-value store, terminal auth -------------------------------------------------

QCoro::Task<std::vector<Machine>> KivoAPI::machines(CancellationToken token) const {
    auto call = KivoAPIPrivate::request<MachineList>(d, QStringLiteral("GET"), QStringLiteral("/v1/machines"),
                                                     {}, std::nullopt, PathEncoding::encode, token);
    const MachineList list = co_await std::move(call);
    co_return list.machines;
}

QCoro::Task<Machine> KivoAPI::machine(QString id, CancellationToken token) const {
    const QString path = QStringLiteral("/v1/machines/") + id;
    auto call = KivoAPIPrivate::request<MachineEnvelope>(d, QStringLiteral("GET"), path, {}, std::nullopt,
                                                         PathEncoding::encode, token);
    const MachineEnvelope envelope = co_await std::move(call);
    co_return envelope.machine;
}

QCoro::Task<SuccessResponse> KivoAPI::registerPushToken(QString pushToken, CancellationToken token) const {
    Json::ObjectWriter writer;
    writer.set("token", pushToken);
    const QByteArray body = encode(writer.take());
    auto call = KivoAPIPrivate::request<SuccessResponse>(
        d, QStringLiteral("POST"), QStringLiteral("/v1/push-tokens"), {}, body, PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<SuccessResponse> KivoAPI::deletePushToken(QString pushToken, CancellationToken token) const {
    // The token is encoded here as a single path piece and passed as preEncoded. For "a/b" this
    // sends "a%2Fb"; in encode mode a raw token would be split at the slash, and an encoded one
    // would become "a%252Fb".
    const QString path = QStringLiteral("/v1/push-tokens/") + percentEncode(pushToken);
    auto call = KivoAPIPrivate::request<SuccessResponse>(d, QStringLiteral("DELETE"), path, {}, std::nullopt,
                                                         PathEncoding::preEncoded, token);
    co_return co_await std::move(call);
}

QCoro::Task<std::optional<KeyValueResponse>> KivoAPI::getValue(QString key, CancellationToken token) const {
    const QString path = QStringLiteral("/v1/kv/") + key;
    auto call = KivoAPIPrivate::request<std::optional<KeyValueResponse>>(
        d, QStringLiteral("GET"), path, {}, std::nullopt, PathEncoding::encode, token);
    try {
        // Awaited inside the try block so that the failure is caught here; returning the task
        // itself would let it escape the handler.
        co_return co_await std::move(call);
    } catch (const KivoAPIError& error) {
        // Only a 404 means that the key is absent. Other failures, a refused token included, still
        // throw, so an empty result is not a sign of a broken connection.
        if (error.kind != KivoAPIError::http || error.status != 404)
            throw;
    }
    co_return std::nullopt;
}

QCoro::Task<void> KivoAPI::mutateValue(KeyValueMutation mutation, CancellationToken token) const {
    // Each pass resumes after an exchange and needs the state again, so the loop holds its own
    // pointer and does not rely on the client object.
    const KivoAPIPrivate::Shared self = d;
    // A loop with a cap: a server that keeps refusing with a new version must not keep us resending forever.
    for (int attempt = 0; attempt < mutationAttempts; ++attempt) {
        // Serialized anew on each pass, because the version may have changed. If version 3 is
        // refused with version 5, the next attempt sends the same mutation with version 5.
        nlohmann::json list = nlohmann::json::array();
        list.push_back(mutation.toJson());
        const QByteArray body = encode(nlohmann::json{{"mutations", std::move(list)}});
        auto call = KivoAPIPrivate::request<KeyValueMutationResponse>(
            self, QStringLiteral("POST"), QStringLiteral("/v1/kv"), {}, body, PathEncoding::encode, token);
        const KeyValueMutationResponse reply = co_await std::move(call);
        if (reply.success)
            co_return;
        // Without an error entry there is no newer version to try, and resending the same mutation
        // would only repeat the refusal.
        if (!reply.errors || reply.errors->empty())
            break;
        // Reading the first entry is enough, as each request holds a single mutation. Only the
        // version is replaced, so a successful resend applies the caller's change on top of
        // whatever was stored in between.
        mutation.version = reply.errors->front().version;
    }
    throw KivoAPIError(KivoAPIError::invalidResponse);
}

QCoro::Task<TerminalAuthStatusResponse> KivoAPI::terminalStatus(QByteArray publicKey,
                                                                CancellationToken token) const {
    // Base64 text can hold "+", "/" and "=". url() escapes them when it writes the query, so a "+"
    // arrives as "%2B" and cannot be read as a blank.
    const QList<QueryItem> items{
        {QStringLiteral("publicKey"), Base64Coding::encode(publicKey, Base64Variant::base64)}};
    auto call = KivoAPIPrivate::request<TerminalAuthStatusResponse>(
        d, QStringLiteral("GET"), QStringLiteral("/v1/auth/request/status"), items, std::nullopt,
        PathEncoding::encode, token);
    co_return co_await std::move(call);
}

QCoro::Task<SuccessResponse> KivoAPI::approveTerminal(QByteArray publicKey, QByteArray answer,
                                                      CancellationToken token) const {
    Json::ObjectWriter writer;
    // Uses the same base64 variant as terminalStatus, so both requests name the key by the same
    // text. In a JSON body it needs no percent-encoding.
    writer.set("publicKey", Base64Coding::encode(publicKey, Base64Variant::base64));
    writer.set("response", Base64Coding::encode(answer, Base64Variant::base64));
    const QByteArray body = encode(writer.take());
    auto call = KivoAPIPrivate::request<SuccessResponse>(d, QStringLiteral("POST"),
                                                         QStringLiteral("/v1/auth/response"), {}, body,
                                                         PathEncoding::encode, token);
    co_return co_await std::move(call);
}

} // namespace KivoKit
