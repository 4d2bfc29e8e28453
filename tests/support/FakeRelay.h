#pragma once

// A loopback stand-in for the relay server's REST side, built on FakeHttpServer: scripted replies per method
// and path, bearer tokens it refuses with 401, a "/v1/auth" that checks the Ed25519 signature of the login
// challenge and issues numbered tokens ("token-1", "token-2", ...), and, once enabled, the pairing endpoints
// that a terminal and a phone meet through.

#include "FakeHttpServer.h"

#include <QByteArray>
#include <QMap>
#include <QSet>

#include <deque>
#include <functional>
#include <map>
#include <optional>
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

    // The pairing endpoints, answered once enablePairing() was called:
    //  - POST "/v1/auth/request" {publicKey, supportsV2} from the terminal registers its key and polls it:
    //    {"state":"pending"}, then {"state":"authorized","token","response","supportsV2"} once a phone
    //    answered (the token is "terminal-token-<n>", issued with the answer);
    //  - POST "/v1/pairing/codes" {publicKey} gives a registered terminal a 6-digit code and its "expiresAt";
    //  - POST "/v1/pairing/codes/resolve" {code} (bearer token required) gives the code's "publicKey", 404
    //  for
    //    an unknown code and 410 with "reason":"expired" for an expired one;
    //  - GET "/v1/auth/request/status?publicKey=" (bearer) gives {"status","supportsV2"}: "pending",
    //    "authorized" or "not_found";
    //  - POST "/v1/auth/response" {publicKey, response} (bearer) stores a pending terminal's answer, 404 for
    //    an unknown terminal and 409 for one already answered.
    // Keys travel as standard Base64. A relay without version-2 support reports "supportsV2" false to the
    // phone whatever the terminal said.
    struct PairingOptions {
        bool supportsV2 = true;
    };
    void enablePairing(PairingOptions options);
    void enablePairing() { enablePairing(PairingOptions{}); }
    // Every code issued so far expires.
    void expirePairingCodes();
    // The answer a phone posted for the terminal's key, and the token the terminal was given with it.
    std::optional<QByteArray> pairingAnswer(const QByteArray& terminalPublicKey) const;
    std::optional<QByteArray> terminalToken(const QByteArray& terminalPublicKey) const;

private:
    struct PendingTerminal {
        bool supportsV2 = false;
        std::optional<QByteArray> answer; // standard Base64, as posted
        std::optional<QByteArray> token;
    };
    struct IssuedCode {
        QByteArray publicKey; // standard Base64
        bool expired = false;
    };

    HttpResponse answer(const HttpRequest& request);
    HttpResponse login(const HttpRequest& request);
    HttpResponse terminalRequest(const HttpRequest& request);
    HttpResponse issueCode(const HttpRequest& request);
    HttpResponse resolveCode(const HttpRequest& request);
    HttpResponse terminalStatus(const HttpRequest& request);
    HttpResponse terminalResponse(const HttpRequest& request);

    FakeHttpServer m_server;
    QMap<QByteArray, std::deque<HttpResponse>> m_scripts;
    QMap<QByteArray, FakeHttpServer::Handler> m_handlers;
    QSet<QByteArray> m_refused;
    int m_logins = 0;
    PairingOptions m_pairing;
    std::map<QByteArray, PendingTerminal> m_terminals; // by the key's standard Base64
    std::map<QByteArray, IssuedCode> m_codes;
    int m_issuedTokens = 0;
};

} // namespace VantorTest
