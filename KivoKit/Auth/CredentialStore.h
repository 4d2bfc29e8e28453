#pragma once

#include "KivoKit/Models/Credentials.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace KivoKit {

struct CredentialStoreError : std::exception {
    enum class Case { unavailable, invalidData, invalidJSON };
    using enum Case;

    // Keychain status codes, as the account's other clients report them.
    static constexpr std::int32_t statusSuccess = 0;
    static constexpr std::int32_t statusItemNotFound = -25300;

    static CredentialStoreError makeUnavailable(std::int32_t status);
    static CredentialStoreError makeInvalidJSON(QString description);

    Case kind;
    std::int32_t status = 0; // unavailable, invalidData
    QString description;     // invalidJSON: the decoder's text

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const CredentialStoreError& a, const CredentialStoreError& b) {
        return a.kind == b.kind && a.status == b.status && a.description == b.description;
    }

private:
    explicit CredentialStoreError(Case kind_) : kind(kind_) {}
    std::string m_text;
};

// Where renewed credentials are kept. The operations are asynchronous (a system keychain answers later); run
// them on the thread of the caller's event loop.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual QCoro::Task<void> save(Credentials credentials) = 0;
    virtual QCoro::Task<std::optional<Credentials>> load() = 0;
    // Removing what is not there is no error.
    virtual QCoro::Task<void> remove() = 0;
};

// A locked box in memory. Copies share the box; any thread may use it. Never fails.
class InMemoryCredentialStore final : public CredentialStore {
public:
    InMemoryCredentialStore();

    QCoro::Task<void> save(Credentials credentials) override;
    QCoro::Task<std::optional<Credentials>> load() override;
    QCoro::Task<void> remove() override;

private:
    struct State {
        std::mutex lock;
        std::optional<Credentials> value;
    };
    std::shared_ptr<State> m_state;
};

// One item of the desktop's Secret Service (through QtKeychain), found by service and account, holding the
// JSON of the credentials. Never falls back to a plain file: without a Secret Service every operation fails
// with `unavailable`.
class KeychainCredentialStore final : public CredentialStore {
public:
    KeychainCredentialStore(QString service, QString account);

    const QString& service() const { return m_service; }
    const QString& account() const { return m_account; }

    // Fails with unavailable(status); a failed save leaves the previous item as it was.
    QCoro::Task<void> save(Credentials credentials) override;
    // Absent when there is no item; invalidJSON when the item is not credentials.
    QCoro::Task<std::optional<Credentials>> load() override;
    QCoro::Task<void> remove() override;

private:
    QString m_service;
    QString m_account;
};

} // namespace KivoKit
