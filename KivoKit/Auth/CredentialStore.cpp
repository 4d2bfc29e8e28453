/*
 * Keeps credentials behind one asynchronous interface, either in a mutex-guarded value in memory
 * or as an item in the system keychain. Each keychain operation builds a job with makeJob, awaits
 * it through run, and turns a failing result into a CredentialStoreError by way of statusFor. The
 * operation's coroutine owns the job until it ends, because load reads the stored bytes from the
 * job after the wait. An absent item is an ordinary outcome for load and remove, not an error.
 */
#include "KivoKit/Auth/CredentialStore.h"

#include "KivoKit/Models/Decoding.h"

#include <QCoroSignal>
#include <QObject>

#include <qt6keychain/keychain.h>

namespace KivoKit {

namespace {

// The keychain status that each QtKeychain failure stands for (the codes the account's other clients use).
std::int32_t statusFor(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return CredentialStoreError::statusSuccess;
    case QKeychain::EntryNotFound:
        return CredentialStoreError::statusItemNotFound;
    case QKeychain::AccessDeniedByUser:
        return -128; // user cancelled
    case QKeychain::AccessDenied:
        return -25293; // authorisation failed
    case QKeychain::NoBackendAvailable:
        return -25291; // no keychain available
    case QKeychain::NotImplemented:
        return -4; // unimplemented
    case QKeychain::CouldNotDeleteEntry:
    case QKeychain::OtherError:
        break;
    }
    // CouldNotDeleteEntry and OtherError land here, as does a value that matches none of the cases
    // above.
    return -26276; // internal component failure
}

// Deletion goes through the event loop because a coroutine can be resumed from inside the job's
// own finished signal; deleting the job directly would then destroy the object that is still
// emitting.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};
template <typename J> using JobPtr = std::unique_ptr<J, JobDeleter>;

template <typename J> JobPtr<J> makeJob(const QString& service, const QString& account) {
    JobPtr<J> job(new J(service));
    // QtKeychain jobs delete themselves after finishing by default. That would collide with
    // JobPtr's ownership and leave run and load reading the error and the data from a destroyed
    // job.
    job->setAutoDelete(false);
    job->setKey(account);
    // Explicit: a plain-text file is never an acceptable place for the account secret.
    job->setInsecureFallback(false);
    return job;
}

// Borrows the job: the caller must keep its JobPtr alive until this task completes.
QCoro::Task<QKeychain::Error> run(QKeychain::Job* job) {
    QKeychain::Job* finished = nullptr;
    auto signal = qCoro(job, &QKeychain::Job::finished);
    job->start();
    finished = co_await std::move(signal);
    Q_UNUSED(finished);
    // The signal's argument is the same job, so the error is read from the pointer already at
    // hand.
    co_return job->error();
}

} // namespace

CredentialStoreError CredentialStoreError::makeUnavailable(std::int32_t status) {
    CredentialStoreError error(unavailable);
    error.status = status;
    // For example, status -128 gives the text "unavailable(-128)".
    error.m_text = "unavailable(" + std::to_string(status) + ")";
    return error;
}

CredentialStoreError CredentialStoreError::makeInvalidJSON(QString description) {
    CredentialStoreError error(invalidJSON);
    // The text is built first, since the next line moves the description away.
    error.m_text = "invalidJSON(" + description.toStdString() + ")";
    error.description = std::move(description);
    return error;
}

InMemoryCredentialStore::InMemoryCredentialStore() : m_state(std::make_shared<State>()) {}

QCoro::Task<void> InMemoryCredentialStore::save(Credentials credentials) {
    // Nothing is awaited while the lock is held, so the mutex is released on the thread that took
    // it.
    const std::lock_guard guard(m_state->lock);
    m_state->value = std::move(credentials);
    co_return;
}

QCoro::Task<std::optional<Credentials>> InMemoryCredentialStore::load() {
    // The copy is taken in an inner scope so that the lock is already released when the result
    // reaches the caller.
    std::optional<Credentials> copy;
    {
        const std::lock_guard guard(m_state->lock);
        copy = m_state->value;
    }
    co_return copy;
}

QCoro::Task<void> InMemoryCredentialStore::remove() {
    const std::lock_guard guard(m_state->lock);
    m_state->value.reset();
    co_return;
}

KeychainCredentialStore::KeychainCredentialStore(QString service, QString account)
    : m_service(std::move(service)), m_account(std::move(account)) {}

QCoro::Task<void> KeychainCredentialStore::save(Credentials credentials) {
    const QByteArray data = credentials.toJsonBytes();
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, m_account);
    job->setBinaryData(data);
    auto task = run(job.get());
    const QKeychain::Error error = co_await std::move(task);
    if (error != QKeychain::NoError)
        throw CredentialStoreError::makeUnavailable(statusFor(error));
}

QCoro::Task<std::optional<Credentials>> KeychainCredentialStore::load() {
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, m_account);
    auto task = run(job.get());
    const QKeychain::Error error = co_await std::move(task);
    // Checked before the general failure, so callers can tell "nothing saved" from "keychain
    // unavailable".
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (error != QKeychain::NoError)
        throw CredentialStoreError::makeUnavailable(statusFor(error));
    // Only a DecodingError is translated to invalidJSON; other exceptions pass through unchanged.
    try {
        co_return Credentials::fromJsonBytes(job->binaryData());
    } catch (const DecodingError& decoding) {
        throw CredentialStoreError::makeInvalidJSON(QString::fromUtf8(decoding.what()));
    }
}

QCoro::Task<void> KeychainCredentialStore::remove() {
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, m_account);
    auto task = run(job.get());
    const QKeychain::Error error = co_await std::move(task);
    // EntryNotFound counts as success, so removing twice in a row works.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw CredentialStoreError::makeUnavailable(statusFor(error));
}

} // namespace KivoKit
