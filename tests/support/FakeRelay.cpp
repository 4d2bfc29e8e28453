#include "FakeRelay.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace VantorTest {

namespace {
QByteArray key(const QByteArray& method, const QByteArray& path) {
    return method + ' ' + path;
}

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
} // namespace

FakeRelay::FakeRelay() {
    if (sodium_init() < 0)
        qFatal("FakeRelay: libsodium unavailable");
    m_server.setHandler([this](const HttpRequest& request) { return answer(request); });
}

void FakeRelay::script(const QByteArray& method, const QByteArray& path, std::vector<HttpResponse> replies) {
    m_scripts[key(method, path)] = std::deque<HttpResponse>(replies.begin(), replies.end());
}

void FakeRelay::handle(const QByteArray& method, const QByteArray& path, FakeHttpServer::Handler handler) {
    m_handlers[key(method, path)] = std::move(handler);
}

std::vector<HttpRequest> FakeRelay::requestsTo(const QByteArray& path) const {
    std::vector<HttpRequest> result;
    for (const auto& request : m_server.requests())
        if (request.path() == path)
            result.push_back(request);
    return result;
}

HttpResponse FakeRelay::answer(const HttpRequest& request) {
    if (request.method == "POST" && request.path().endsWith("/v1/auth"))
        return login(request);
    const QByteArray authorization = request.header("Authorization");
    if (authorization.startsWith("Bearer ") && m_refused.contains(authorization.mid(7)))
        return HttpResponse::json(401, R"({"error":"Invalid token"})");
    const QByteArray name = key(request.method, request.path());
    if (const auto it = m_handlers.find(name); it != m_handlers.end())
        return (*it)(request);
    if (auto it = m_scripts.find(name); it != m_scripts.end() && !it->empty()) {
        HttpResponse reply = it->front();
        if (it->size() > 1)
            it->pop_front();
        return reply;
    }
    return HttpResponse::json(404, R"({"error":"not found"})");
}

HttpResponse FakeRelay::login(const HttpRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body.toStdString(), nullptr, false);
    if (!body.is_object())
        return HttpResponse::json(400, R"({"error":"bad body"})");
    const auto publicKey = base64(body, "publicKey");
    const auto challenge = base64(body, "challenge");
    const auto signature = base64(body, "signature");
    if (!publicKey || !challenge || !signature || publicKey->size() != crypto_sign_PUBLICKEYBYTES ||
        signature->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->constData()),
                                    reinterpret_cast<const unsigned char*>(challenge->constData()),
                                    std::size_t(challenge->size()),
                                    reinterpret_cast<const unsigned char*>(publicKey->constData())) != 0)
        return HttpResponse::json(401, R"({"error":"Invalid signature"})");
    ++m_logins;
    HttpResponse reply = loginReply ? *loginReply
                                    : HttpResponse::json(200, R"({"success":true,"token":"token-)" +
                                                                  QByteArray::number(m_logins) + "\"}");
    return holdLogins ? HttpResponse::held(reply) : reply;
}

} // namespace VantorTest
