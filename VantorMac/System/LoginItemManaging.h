#pragma once

#include <QCoroTask>
#include <QString>

#include <utility>

namespace VantorMac {

// State of the application's start-at-login registration.
class LoginItemStatus {
public:
    enum class Kind {
        unavailable,      // the service failed or answered something unknown; message() says what
        enabled,          // registered and allowed to run at login
        requiresApproval, // registered, but the user must still allow it
        disabled,         // not registered (or the registration does not point at this application)
    };

    static LoginItemStatus unavailable(QString message) {
        return LoginItemStatus(Kind::unavailable, std::move(message));
    }
    static LoginItemStatus enabled() { return LoginItemStatus(Kind::enabled); }
    static LoginItemStatus requiresApproval() { return LoginItemStatus(Kind::requiresApproval); }
    static LoginItemStatus disabled() { return LoginItemStatus(Kind::disabled); }

    // The model holds `disabled` until its first refresh.
    LoginItemStatus() = default;

    Kind kind() const { return m_kind; }
    // Only meaningful for `unavailable`; empty otherwise.
    const QString& message() const { return m_message; }

    bool isEnabled() const { return m_kind == Kind::enabled; }

    friend bool operator==(const LoginItemStatus& a, const LoginItemStatus& b) {
        return a.m_kind == b.m_kind && a.m_message == b.m_message;
    }
    friend bool operator!=(const LoginItemStatus& a, const LoginItemStatus& b) { return !(a == b); }

private:
    explicit LoginItemStatus(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::disabled;
    QString m_message;
};

// How the model registers and reads the login item; faked in tests.
class LoginItemManaging {
public:
    virtual ~LoginItemManaging() = default;

    // Registers (true) or unregisters (false) the application; returns the resulting status. Never throws:
    // a refusal comes back as `unavailable` with the system's message.
    virtual QCoro::Task<LoginItemStatus> setEnabled(bool enabled) = 0;

    // The registration's present status. Never throws.
    virtual QCoro::Task<LoginItemStatus> currentStatus() = 0;
};

} // namespace VantorMac
