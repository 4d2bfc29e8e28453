/*
 * Exchanges a 32-byte account secret for credentials that hold a bearer token. createOrLogin
 * checks the secret's length, derives a signed challenge from it, sends that through
 * KivoAPI::login, and joins the returned token with the secret and the server URL. Its progress
 * goes to the shared diagnostics log as pairing events. newSecret produces a secret of the length
 * that createOrLogin requires.
 */
#include "KivoKit/Auth/KivoAuth.h"

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Crypto/AuthChallenge.h"
#include "KivoKit/Crypto/Sodium.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include <sodium.h>

namespace KivoKit {

const char* KivoAuthError::what() const noexcept {
    switch (code) {
    case invalidSecret:
        return "invalidSecret";
    case invalidResponse:
        return "invalidResponse";
    case invalidServerURL:
        return "invalidServerURL";
    }
    return "KivoAuthError";
}

KivoAuth::KivoAuth(URLSession session) : m_session(std::move(session)) {}

QByteArray KivoAuth::newSecret() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0)
        throw KivoAuthError(KivoAuthError::invalidSecret);
    // The bytes can start uninitialised because randombytes_buf overwrites all 32.
    QByteArray secret(32, Qt::Uninitialized);
    randombytes_buf(secret.data(), std::size_t(secret.size()));
    return secret;
}

QCoro::Task<Credentials> KivoAuth::createOrLogin(QByteArray secret, QUrl serverURL,
                                                 CancellationToken token) const {
    // Copied into the coroutine, so the wait does not depend on this KivoAuth staying alive.
    const URLSession session = m_session;
    KivoDiagnostics& diagnostics = KivoDiagnostics::shared();
    diagnostics.setServerURL(serverURL);
    diagnostics.recordPairing(QStringLiteral("auth.started"));
    // "auth.started" is already recorded here, so a wrong length leaves that event without a
    // closing one.
    if (secret.size() != 32)
        throw KivoAuthError(KivoAuthError::invalidSecret);

    const AuthChallengeResponse challenge = AuthChallenge::make(secret);
    AuthTokenResponse reply;
    try {
        auto exchange = KivoAPI::login(serverURL, challenge, session, token);
        reply = co_await std::move(exchange);
    } catch (const KivoAPIError& error) {
        // A server URL no request can be formed from: nothing was sent, so no login failed.
        if (error.kind != KivoAPIError::invalidURL)
            diagnostics.recordPairing(QStringLiteral("auth.failed"), &error);
        throw;
    } catch (const std::exception& error) {
        diagnostics.recordPairing(QStringLiteral("auth.failed"), &error);
        throw;
    }
    // A completed exchange can still lack a token; this check must come before the dereference
    // below.
    if (!reply.token) {
        diagnostics.recordPairing(QStringLiteral("auth.invalid-response"));
        throw KivoAuthError(KivoAuthError::invalidResponse);
    }
    diagnostics.recordPairing(QStringLiteral("auth.succeeded"));
    co_return Credentials{*reply.token, secret, serverURL};
}

} // namespace KivoKit
