/*
 * Plays the relay by installing answer() as the handler of its FakeHttpServer, which passes each
 * request through the login, the refused tokens, the handlers and the scripts, in that order.
 * Pairing is a set of such handlers over two shared maps: m_terminals, filled by
 * terminalRequest(), and m_codes, filled by issueCode(). A terminal has to register before it can
 * get a code or an answer; the phone's side then resolves the code to a key and posts the answer,
 * which the terminal picks up with its next poll. Both maps hold public keys in one canonical
 * Base64 form, so lookups from either side meet.
 */
#include "FakeRelay.h"

#include <QDateTime>
#include <QUrlQuery>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace VantorTest {

namespace {
// Builds the lookup name shared by scripts and handlers, such as "GET /v1/items"; the method is
// case-sensitive.
QByteArray key(const QByteArray& method, const QByteArray& path) {
    return method + ' ' + path;
}

// Gives none for a member that is missing, is not a string or does not decode strictly, so callers
// need one check for all three.
std::optional<QByteArray> base64(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(it->get<std::string>()),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// Exceptions are switched off: malformed JSON gives a discarded value, for which is_object() is
// false, so callers test that before reading members.
nlohmann::json jsonBody(const HttpRequest& request) {
    return nlohmann::json::parse(request.body.toStdString(), nullptr, false);
}

// The canonical standard Base64 of a 32-byte key given in Base64, else none.
std::optional<QByteArray> keyText(const std::optional<QByteArray>& decoded) {
    // Exactly 32 bytes are accepted, and encoding them anew gives the 44-character padded text
    // used as map key, however the sender spelled it.
    if (!decoded || decoded->size() != 32)
        return std::nullopt;
    return decoded->toBase64();
}

// Checks for an object itself, so the result of jsonBody() can be passed in directly, even after a
// failed parse.
std::optional<QByteArray> stringMember(const nlohmann::json& object, const char* name) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QByteArray::fromStdString(it->get<std::string>());
}

// "Bearer " is 7 characters long, so at least one character of token has to follow. Which token it
// is does not matter here: it is not compared with the issued ones, and refused ones were already
// turned away in answer().
bool hasBearer(const HttpRequest& request) {
    return request.header("Authorization").startsWith("Bearer ") &&
           request.header("Authorization").size() > 7;
}

HttpResponse unauthorized() {
    return HttpResponse::json(401, R"({"error":"Missing authentication token"})");
}
} // namespace

FakeRelay::FakeRelay() {
    // A negative result means failure; libsodium returns 1 when it was already initialised, so a
    // second FakeRelay in one program is fine.
    if (sodium_init() < 0)
        qFatal("FakeRelay: libsodium unavailable");
    m_server.setHandler([this](const HttpRequest& request) { return answer(request); });
}

// Replaces an earlier script for the same name, including replies not yet used. An empty list
// leads to the 404 at the end of answer().
void FakeRelay::script(const QByteArray& method, const QByteArray& path, std::vector<HttpResponse> replies) {
    m_scripts[key(method, path)] = std::deque<HttpResponse>(replies.begin(), replies.end());
}

void FakeRelay::handle(const QByteArray& method, const QByteArray& path, FakeHttpServer::Handler handler) {
    m_handlers[key(method, path)] = std::move(handler);
}

// Compares without the query, so "/a" also finds requests to "/a?x=1". The result is a copy and
// does not grow with later requests.
std::vector<HttpRequest> FakeRelay::requestsTo(const QByteArray& path) const {
    std::vector<HttpRequest> result;
    for (const auto& request : m_server.requests())
        if (request.path() == path)
            result.push_back(request);
    return result;
}

HttpResponse FakeRelay::answer(const HttpRequest& request) {
    // Comes first, so a refused token in the header cannot block a new login, and a handler or
    // script for this POST is not reached. endsWith() also accepts a path prefix before
    // "/v1/auth", while "/v1/auth/request" does not match.
    if (request.method == "POST" && request.path().endsWith("/v1/auth"))
        return login(request);
    const QByteArray authorization = request.header("Authorization");
    if (authorization.startsWith("Bearer ") && m_refused.contains(authorization.mid(7)))
        return HttpResponse::json(401, R"({"error":"Invalid token"})");
    const QByteArray name = key(request.method, request.path());
    // A handler wins over a script of the same name.
    if (const auto it = m_handlers.find(name); it != m_handlers.end())
        return (*it)(request);
    // With replies A and B, the first request gets A and removes it; the second and later ones get
    // B, because the last entry is not popped.
    if (auto it = m_scripts.find(name); it != m_scripts.end() && !it->empty()) {
        HttpResponse reply = it->front();
        if (it->size() > 1)
            it->pop_front();
        return reply;
    }
    return HttpResponse::json(404, R"({"error":"not found"})");
}

// Calling this again changes the options but keeps registered terminals and issued codes. The
// routes go through handle(), so a test can replace one of them afterwards.
void FakeRelay::enablePairing(PairingOptions options) {
    m_pairing = options;
    handle("POST", "/v1/auth/request", [this](const HttpRequest& r) { return terminalRequest(r); });
    handle("POST", "/v1/pairing/codes", [this](const HttpRequest& r) { return issueCode(r); });
    handle("POST", "/v1/pairing/codes/resolve", [this](const HttpRequest& r) { return resolveCode(r); });
    handle("GET", "/v1/auth/request/status", [this](const HttpRequest& r) { return terminalStatus(r); });
    handle("POST", "/v1/auth/response", [this](const HttpRequest& r) { return terminalResponse(r); });
}

// Marks only the codes that exist now; one issued later is valid again.
void FakeRelay::expirePairingCodes() {
    for (auto& [code, issued] : m_codes)
        issued.expired = true;
}

// Takes the raw key bytes and encodes them as keyText() does. None means either an unknown
// terminal or one still waiting.
std::optional<QByteArray> FakeRelay::pairingAnswer(const QByteArray& terminalPublicKey) const {
    const auto it = m_terminals.find(terminalPublicKey.toBase64());
    return it == m_terminals.end() ? std::nullopt : it->second.answer;
}

std::optional<QByteArray> FakeRelay::terminalToken(const QByteArray& terminalPublicKey) const {
    const auto it = m_terminals.find(terminalPublicKey.toBase64());
    return it == m_terminals.end() ? std::nullopt : it->second.token;
}

HttpResponse FakeRelay::terminalRequest(const HttpRequest& request) {
    const nlohmann::json body = jsonBody(request);
    const auto key = keyText(body.is_object() ? base64(body, "publicKey") : std::nullopt);
    if (!key)
        return HttpResponse::json(400, R"({"error":"invalid public key"})");
    // The same endpoint registers and polls: the first request for a key inserts it, later ones
    // find the entry. "supportsV2" is therefore read from the first request only, and a poll
    // cannot change it.
    auto [it, registered] = m_terminals.try_emplace(*key);
    if (registered) {
        const auto supports = body.find("supportsV2");
        it->second.supportsV2 = supports != body.end() && supports->is_boolean() && supports->get<bool>();
    }
    const PendingTerminal& terminal = it->second;
    if (!terminal.answer)
        return HttpResponse::json(200, R"({"state":"pending"})");
    // Reading the token needs no check of its own, since terminalResponse() sets token and answer
    // together. "supportsV2" needs both sides: a relay with it and a terminal without it gives
    // false.
    nlohmann::json reply = {{"state", "authorized"},
                            {"token", terminal.token->toStdString()},
                            {"response", terminal.answer->toStdString()},
                            {"supportsV2", m_pairing.supportsV2 && terminal.supportsV2}};
    return HttpResponse::json(200, QByteArray::fromStdString(reply.dump()));
}

HttpResponse FakeRelay::issueCode(const HttpRequest& request) {
    const nlohmann::json body = jsonBody(request);
    const auto key = keyText(body.is_object() ? base64(body, "publicKey") : std::nullopt);
    if (!key || !m_terminals.count(*key))
        return HttpResponse::json(404, R"({"error":"no pending request for this key"})");
    // Codes are predictable: the first is 482913, the second 482914. Entries are not erased,
    // expired ones included, so the growing map size does not repeat a number.
    const QByteArray code = QByteArray::number(482913 + int(m_codes.size()));
    m_codes[code] = IssuedCode{*key, false};
    // The ten minutes are only reported to the terminal; a code stops working through
    // expirePairingCodes(), not by the clock.
    const QString expiresAt = QDateTime::currentDateTimeUtc().addSecs(600).toString(Qt::ISODate);
    nlohmann::json reply = {{"code", code.toStdString()}, {"expiresAt", expiresAt.toStdString()}};
    return HttpResponse::json(200, QByteArray::fromStdString(reply.dump()));
}

// Resolving does not use the code up: asking again gives the same key until the code is expired.
HttpResponse FakeRelay::resolveCode(const HttpRequest& request) {
    if (!hasBearer(request))
        return unauthorized();
    const auto code = stringMember(jsonBody(request), "code");
    const auto it = code ? m_codes.find(*code) : m_codes.end();
    if (it == m_codes.end())
        return HttpResponse::json(404, R"({"error":"Pairing code not found"})");
    if (it->second.expired)
        return HttpResponse::json(410, R"({"error":"Pairing code expired","reason":"expired"})");
    const nlohmann::json reply = {{"publicKey", it->second.publicKey.toStdString()}};
    return HttpResponse::json(200, QByteArray::fromStdString(reply.dump()));
}

HttpResponse FakeRelay::terminalStatus(const HttpRequest& request) {
    if (!hasBearer(request))
        return unauthorized();
    const QUrlQuery query(QUrl::fromEncoded(request.target));
    // Full decoding turns "%2B", "%2F" and "%3D" back into the "+", "/" and "=" of standard
    // Base64, without which the key would not decode.
    const QByteArray keyParameter =
        query.queryItemValue(QStringLiteral("publicKey"), QUrl::FullyDecoded).toLatin1();
    const auto key =
        keyText(QByteArray::fromBase64Encoding(keyParameter, QByteArray::AbortOnBase64DecodingErrors)
                    ? std::optional(QByteArray::fromBase64(keyParameter))
                    : std::nullopt);
    // A missing or malformed key takes the same way as an unknown one and is reported as
    // "not_found" with status 200, not as an error.
    const auto it = key ? m_terminals.find(*key) : m_terminals.end();
    QByteArray status = "not_found";
    bool supportsV2 = false;
    if (it != m_terminals.end()) {
        status = it->second.answer ? "authorized" : "pending";
        supportsV2 = m_pairing.supportsV2 && it->second.supportsV2;
    }
    const nlohmann::json reply = {{"status", status.toStdString()}, {"supportsV2", supportsV2}};
    return HttpResponse::json(200, QByteArray::fromStdString(reply.dump()));
}

HttpResponse FakeRelay::terminalResponse(const HttpRequest& request) {
    if (!hasBearer(request))
        return unauthorized();
    const nlohmann::json body = jsonBody(request);
    const auto key = keyText(body.is_object() ? base64(body, "publicKey") : std::nullopt);
    const auto answerText = stringMember(body, "response");
    // The answer is only checked to be decodable Base64; its content is not looked at, and the
    // text is stored as it was posted.
    if (!key || !answerText ||
        !QByteArray::fromBase64Encoding(*answerText, QByteArray::AbortOnBase64DecodingErrors))
        return HttpResponse::json(400, R"({"error":"invalid body"})");
    const auto it = m_terminals.find(*key);
    if (it == m_terminals.end())
        return HttpResponse::json(404, R"({"error":"Request not found"})");
    // The first answer stands; a second one changes neither the answer nor the token.
    if (it->second.answer)
        return HttpResponse::json(409, R"({"error":"Request already authorized"})");
    // Both fields are set in one step, because terminalRequest() takes a present answer as proof
    // that there is a token.
    it->second.answer = *answerText;
    it->second.token = "terminal-token-" + QByteArray::number(++m_issuedTokens);
    return HttpResponse::json(200, R"({"success":true})");
}

HttpResponse FakeRelay::login(const HttpRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object())
        return HttpResponse::json(400, R"({"error":"bad body"})");
    const auto publicKey = base64(body, "publicKey");
    const auto challenge = base64(body, "challenge");
    const auto signature = base64(body, "signature");
    // The sizes are tested before the call, since libsodium reads fixed lengths from the key and
    // signature pointers and would run past shorter data. A missing member ends in the same 401 as
    // a wrong signature.
    if (!publicKey || !challenge || !signature || publicKey->size() != crypto_sign_PUBLICKEYBYTES ||
        signature->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->constData()),
                                    reinterpret_cast<const unsigned char*>(challenge->constData()),
                                    std::size_t(challenge->size()),
                                    reinterpret_cast<const unsigned char*>(publicKey->constData())) != 0)
        return HttpResponse::json(401, R"({"error":"Invalid signature"})");
    // Counts verified logins only, and before the reply is built, so the first token is "token-1".
    // Logins answered with `loginReply` or held back count too.
    ++m_logins;
    HttpResponse reply = loginReply ? *loginReply
                                    : HttpResponse::json(200, R"({"success":true,"token":"token-)" +
                                                                  QByteArray::number(m_logins) + "\"}");
    // The token number is fixed at this point, so held logins keep the order in which they
    // arrived.
    return holdLogins ? HttpResponse::held(reply) : reply;
}

} // namespace VantorTest
