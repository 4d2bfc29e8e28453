#pragma once

#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <exception>

namespace KivoKit {

struct KivoAuthError : std::exception {
    enum class Code { invalidSecret, invalidResponse, invalidServerURL };
    using enum Code;

    explicit KivoAuthError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }
    friend bool operator==(const KivoAuthError& a, const KivoAuthError& b) { return a.code == b.code; }

    Code code;
};

// Account creation and login: the account secret seeds an Ed25519 key pair that signs a fresh challenge,
// posted to "/v1/auth"; the server answers with a bearer token. Stateless; use it on its session's thread.
class KivoAuth {
public:
    explicit KivoAuth(URLSession session);

    const URLSession& session() const { return m_session; }

    // 32 bytes from the system's secure random source; throws invalidSecret if the source fails.
    static QByteArray newSecret();

    // Records "pairing.auth.started", then "auth.succeeded", "auth.invalid-response" or "auth.failed".
    // Throws invalidSecret (not 32 bytes; nothing is sent), invalidResponse (no token in the reply), the
    // transport's KivoAPIError, or CancelledError.
    QCoro::Task<Credentials> createOrLogin(QByteArray secret, QUrl serverURL,
                                           CancellationToken token = {}) const;

private:
    URLSession m_session;
};

} // namespace KivoKit
