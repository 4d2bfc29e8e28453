/*
 * Holds one account's credentials and renews their token by logging in again, with one renewal
 * shared by all callers that ask meanwhile. refreshToken() joins or starts a Renewal, runRenewal()
 * drives it through login, save and adoption, and waitFor() suspends each caller until the outcome
 * is there. The generation number ties a renewal to the session state it started from, so a result
 * that arrives after invalidate() is discarded. m_lock guards the session's fields and is not held
 * across a suspension that waits for the login, the save or a renewal.
 */
#include "KivoKit/Auth/AuthSession.h"

#include "KivoKit/Support/Wakeup.h"

#include <vector>

namespace KivoKit {

const char* AuthSessionError::what() const noexcept {
    return code == secretMissing ? "secretMissing" : "invalidated";
}

// One running renewal and its outcome, shared by every caller that joined it.
struct AuthSession::Renewal {
    std::uint64_t generation = 0;
    CancellationSource cancel;
    bool done = false;
    QString token;
    std::exception_ptr error;
    std::vector<std::shared_ptr<detail::WakeSignal>> waiters;

    // Sets done and the outcome before signalling, because a woken waiter reads them at once. A
    // caller that arrives from then on sees done and does not add itself to the list being walked.
    void finish(std::exception_ptr failure, QString result = {}) {
        done = true;
        error = std::move(failure);
        token = std::move(result);
        for (const auto& waiter : waiters)
            waiter->signal();
        waiters.clear();
    }
};

std::shared_ptr<AuthSession> AuthSession::create(Credentials credentials,
                                                 std::shared_ptr<CredentialStore> store, KivoAuth auth) {
    return std::shared_ptr<AuthSession>(
        new AuthSession(std::move(credentials), std::move(store), std::move(auth)));
}

AuthSession::AuthSession(Credentials credentials, std::shared_ptr<CredentialStore> store, KivoAuth auth)
    : m_current(std::move(credentials)), m_store(std::move(store)), m_auth(std::move(auth)) {}

AuthSession::~AuthSession() {
    // A renewal still running finds the session gone and ends as invalidated; stop its login now.
    if (m_inflight)
        m_inflight->cancel.cancel();
}

Credentials AuthSession::credentials() const {
    const std::lock_guard guard(m_lock);
    return m_current;
}

QString AuthSession::token() const {
    const std::lock_guard guard(m_lock);
    return m_current.token;
}

int AuthSession::refreshCount() const {
    const std::lock_guard guard(m_lock);
    return m_refreshCount;
}

bool AuthSession::isInvalidated() const {
    const std::lock_guard guard(m_lock);
    return m_invalidated;
}

bool AuthSession::stillCurrent(std::uint64_t generation) const {
    const std::lock_guard guard(m_lock);
    return !m_invalidated && m_generation == generation;
}

// Bumping the generation makes stillCurrent() false for the running renewal, whose waiters then
// get the invalidated error. The cancel comes after the lock is released, since the mutex is not
// recursive and code run by the cancellation may need it.
void AuthSession::invalidate() {
    std::shared_ptr<Renewal> running;
    {
        const std::lock_guard guard(m_lock);
        m_invalidated = true;
        ++m_generation;
        running = std::exchange(m_inflight, nullptr);
    }
    if (running)
        running->cancel.cancel();
}

QCoro::Task<QString> AuthSession::refreshToken(std::optional<QString> replacing, CancellationToken token) {
    std::shared_ptr<Renewal> renewal;
    bool start = false;
    Credentials captured;
    {
        const std::lock_guard guard(m_lock);
        if (m_invalidated)
            throw AuthSessionError(AuthSessionError::invalidated);
        // With current token B, a caller whose refused token was A gets B straight away, while one
        // that reports B goes on to a renewal.
        if (replacing && *replacing != m_current.token) {
            // An earlier renewal already replaced the caller's token.
            const QString current = m_current.token;
            co_return current;
        }
        if (m_inflight) {
            renewal = m_inflight;
        } else {
            renewal = std::make_shared<Renewal>();
            renewal->generation = m_generation;
            // The slot is filled under the same lock that found it empty, so two callers cannot
            // both start a login.
            m_inflight = renewal;
            captured = m_current;
            start = true;
        }
    }
    // Must stay outside the lock: a QCoro task starts running at the call, and its first check
    // takes m_lock. It may even finish before returning, for instance with secretMissing, which
    // waitFor() handles by testing done first.
    if (start) {
        // Runs on its own: no caller's cancellation reaches it, and it outlives every waiter.
        runRenewal(weak_from_this(), renewal, captured, renewal->generation, m_store, m_auth);
    }
    auto wait = waitFor(renewal, token);
    const QString result = co_await std::move(wait);
    co_return result;
}

// Needs the renewal alone and not the session, so a waiter still gets its outcome when the session
// is released. One signal serves both the end of the renewal and this caller's cancellation; done
// tells them apart afterwards, and a finished renewal wins if both happened.
QCoro::Task<QString> AuthSession::waitFor(std::shared_ptr<Renewal> renewal, CancellationToken cancel) {
    if (!renewal->done) {
        auto wake = detail::WakeSignal::create();
        renewal->waiters.push_back(wake);
        CancelCallbackGuard guard(cancel, [wake] { wake->signal(); });
        co_await wake->wait();
    }
    if (!renewal->done)
        throw CancelledError(); // this caller gave up; the renewal goes on for the others
    if (renewal->error)
        std::rethrow_exception(renewal->error);
    // A named copy: GCC 12 moves from a member expression in co_return, which would empty the shared token.
    const QString token = renewal->token;
    co_return token;
}

// Holds the session weakly, so a renewal in progress does not keep it alive, and takes its own
// copies of the credentials, store and auth to work without it.
QCoro::Task<void> AuthSession::runRenewal(std::weak_ptr<AuthSession> weak, std::shared_ptr<Renewal> renewal,
                                          Credentials captured, std::uint64_t generation,
                                          std::shared_ptr<CredentialStore> store, KivoAuth auth) {
    const auto invalidated = [] {
        return std::make_exception_ptr(AuthSessionError(AuthSessionError::invalidated));
    };
    // Whatever the outcome, the slot is emptied before the waiters resume, so the next caller starts afresh.
    const auto finish = [&weak, &renewal](std::exception_ptr failure, QString token = {}) {
        // The lock ends with this block, before the waiters are signalled, so a resumed caller can
        // take it again. The comparison makes sure a renewal clears only its own slot.
        if (auto session = weak.lock()) {
            const std::lock_guard guard(session->m_lock);
            if (session->m_inflight == renewal)
                session->m_inflight = nullptr;
        }
        renewal->finish(std::move(failure), std::move(token));
    };
    const auto current = [&weak, generation] {
        const auto session = weak.lock();
        return session && session->stillCurrent(generation);
    };

    if (!current()) {
        finish(invalidated());
        co_return;
    }
    if (captured.secret.size() != 32) {
        finish(std::make_exception_ptr(AuthSessionError(AuthSessionError::secretMissing)));
        co_return;
    }

    std::optional<Credentials> renewed;
    std::exception_ptr failure;
    // The exception is stored, not reported here, because the check below comes first: a login
    // cancelled by invalidate() must end as invalidated and not as a cancellation.
    try {
        const CancellationToken stop = renewal->cancel.token();
        auto login = auth.createOrLogin(captured.secret, captured.serverURL, stop);
        renewed = co_await std::move(login);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!current()) {
        finish(invalidated());
        co_return;
    }
    if (failure) {
        finish(failure);
        co_return;
    }

    // Saving comes before adoption, so a failed save leaves the old credentials and the refresh
    // count untouched. Without a store this step is skipped.
    if (store) {
        try {
            auto save = store->save(*renewed);
            co_await std::move(save);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            finish(failure);
            co_return;
        }
    }
    // The save was awaited: the session may have been invalidated or released meanwhile.
    const auto session = weak.lock();
    bool adopted = false;
    if (session) {
        const std::lock_guard guard(session->m_lock);
        // Repeats the test of stillCurrent() inline, because that method takes the same lock.
        // Testing and assigning under one lock leaves no gap in which the session could be
        // invalidated.
        if (!session->m_invalidated && session->m_generation == generation) {
            session->m_current = *renewed;
            ++session->m_refreshCount;
            adopted = true;
        }
    }
    if (!adopted) {
        finish(invalidated());
        co_return;
    }
    finish(nullptr, renewed->token);
}

} // namespace KivoKit
