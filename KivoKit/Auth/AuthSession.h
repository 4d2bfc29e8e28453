#pragma once

#include "KivoKit/Auth/CredentialStore.h"
#include "KivoKit/Auth/KivoAuth.h"
#include "KivoKit/Models/Credentials.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace KivoKit {

struct AuthSessionError : std::exception {
    enum class Code { secretMissing, invalidated };
    using enum Code;

    explicit AuthSessionError(Code c) : code(c) {}
    const char* what() const noexcept override;
    bool operator==(Code c) const { return code == c; }
    friend bool operator==(const AuthSessionError& a, const AuthSessionError& b) { return a.code == b.code; }

    Code code;
};

// The shared holder of one account's current credentials, renewing the token by a fresh login.
//
// Threading: `credentials()`, `token()` and `refreshCount()` may be read from any thread (a lock guards
// them). `refreshToken()` and `invalidate()` belong to the thread of the event loop that owns the session and
// its URL session. Renewal is single-flight: however many callers ask at once, one login runs and all of them
// get its token or its error. A caller's own cancellation ends only its own wait (CancelledError), never the
// shared renewal; only `invalidate()` stops that.
class AuthSession : public std::enable_shared_from_this<AuthSession> {
public:
    static std::shared_ptr<AuthSession> create(Credentials credentials,
                                               std::shared_ptr<CredentialStore> store, KivoAuth auth);
    ~AuthSession();

    Credentials credentials() const;
    QString token() const;
    int refreshCount() const;
    bool isInvalidated() const;

    // `replacing`: the token the caller saw refused (absent: renew in any case). When the current token
    // already differs from it, that token comes back at once without a login. Otherwise the caller joins the
    // running renewal or starts one: log in with the stored secret, save the new credentials to the store,
    // then adopt them. Throws AuthSessionError::secretMissing (the secret is not 32 bytes; nothing is sent),
    // AuthSessionError::invalidated (invalidated before or during the renewal; nothing is adopted), the
    // login's or the store's error, or CancelledError for this caller's own cancellation.
    QCoro::Task<QString> refreshToken(std::optional<QString> replacing = std::nullopt,
                                      CancellationToken token = {});

    // Ends the ability to renew for good and stops a running renewal. The current credentials stay readable.
    void invalidate();

private:
    struct Renewal;
    AuthSession(Credentials credentials, std::shared_ptr<CredentialStore> store, KivoAuth auth);
    static QCoro::Task<void> runRenewal(std::weak_ptr<AuthSession> weak, std::shared_ptr<Renewal> renewal,
                                        Credentials captured, std::uint64_t generation,
                                        std::shared_ptr<CredentialStore> store, KivoAuth auth);
    static QCoro::Task<QString> waitFor(std::shared_ptr<Renewal> renewal, CancellationToken token);
    bool stillCurrent(std::uint64_t generation) const; // takes the lock

    mutable std::mutex m_lock;
    Credentials m_current;
    std::shared_ptr<Renewal> m_inflight;
    std::uint64_t m_generation = 0;
    bool m_invalidated = false;
    int m_refreshCount = 0;
    const std::shared_ptr<CredentialStore> m_store;
    const KivoAuth m_auth;
};

} // namespace KivoKit
