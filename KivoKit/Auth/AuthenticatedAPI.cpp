#include "KivoKit/Auth/AuthenticatedAPI.h"

namespace KivoKit {

namespace {

// A coroutine of its own rather than a capturing coroutine lambda, whose captures would die with the lambda.
QCoro::Task<QString> currentToken(std::shared_ptr<AuthSession> session) {
    co_return session->token();
}

} // namespace

KivoAPI authenticatedAPI(std::shared_ptr<AuthSession> session, URLSession urlSession, KivoAPILogger logger) {
    const QUrl serverURL = session->credentials().serverURL;
    // The callbacks hold the session, so every copy of the client keeps it alive.
    auto current = [session](CancellationToken) {
        return currentToken(session);
    };
    auto renew = [session](QString refused, CancellationToken token) {
        return session->refreshToken(std::move(refused), std::move(token));
    };
    return KivoAPI(serverURL, std::move(current), std::move(renew), std::move(urlSession), std::move(logger));
}

} // namespace KivoKit
