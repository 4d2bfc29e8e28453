#pragma once

// A loopback stand-in for the relay server's REST side, built on FakeHttpServer: scripted replies per method
// and path, bearer tokens it refuses with 401, and a "/v1/auth" that checks the Ed25519 signature of the
// login challenge and issues numbered tokens ("token-1", "token-2", ...).

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QMap>
#include <QSet>

#include <deque>
#include <functional>
#include <vector>

namespace VantorTest {

class FakeRelay {
public:
    FakeRelay();

    FakeHttpServer& server() { return m_server; }
    QUrl url() const { return m_server.url(); }
    QUrl urlWithHost(const QString& host) const { return m_server.urlWithHost(host); }

    // Replies to "METHOD path" (path without query) in order; the last one repeats.
    void script(const QByteArray& method, const QByteArray& path, std::vector<HttpResponse> replies);
    // A handler for "METHOD path", for replies that depend on the request.
    void handle(const QByteArray& method, const QByteArray& path, FakeHttpServer::Handler handler);
    // Every request carrying "Bearer <token>" is answered 401 (the login excepted).
    void refuseToken(const QByteArray& token) { m_refused.insert(token); }
    void acceptToken(const QByteArray& token) { m_refused.remove(token); }

    // The login: valid challenges get {"success":true,"token":"token-<n>"} (or `loginReply` when set);
    // a bad signature gets 401. With `holdLogins`, answers wait for releaseLogins().
    int loginCount() const { return m_logins; }
    bool holdLogins = false;
    std::optional<HttpResponse> loginReply;
    int releaseLogins() { return m_server.releaseHeld(); }

    const std::vector<HttpRequest>& requests() const { return m_server.requests(); }
    std::vector<HttpRequest> requestsTo(const QByteArray& path) const;

private:
    HttpResponse answer(const HttpRequest& request);
    HttpResponse login(const HttpRequest& request);

    FakeHttpServer m_server;
    QMap<QByteArray, std::deque<HttpResponse>> m_scripts;
    QMap<QByteArray, FakeHttpServer::Handler> m_handlers;
    QSet<QByteArray> m_refused;
    int m_logins = 0;
};

} // namespace VantorTest
