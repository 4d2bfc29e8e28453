#pragma once

#include <QObject>
#include <QString>

#include <utility>

namespace VantorMac {

// State of the application's start-at-login registration.
class LoginItemStatus {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind)
    Q_PROPERTY(QString message READ message)

public:
    enum class Kind {
        unavailable,      // the service failed or answered something unknown; message() says what
        enabled,          // registered and allowed to run at login
        requiresApproval, // registered, but the user must still allow it
        disabled,         // not registered (or the registration does not point at this application)
    };
    Q_ENUM(Kind)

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

    bool operator==(const LoginItemStatus&) const = default;

private:
    explicit LoginItemStatus(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}

    Kind m_kind = Kind::disabled;
    QString m_message;
};

} // namespace VantorMac
