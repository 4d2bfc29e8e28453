/*
 * Turns on/off requests into at most one held handle from a backend, here a logind inhibitor whose
 * descriptor is the handle. A mutex guards the handle and the backend, and a handle of 0 or more
 * is the sole sign that the lock is held. Repeated requests for the same state succeed without
 * reaching the backend.
 */
#include "VantorMac/System/SleepAssertion.h"

#include "VantorMac/Platform/LogindInhibitor.h"

#include <QLoggingCategory>

#include <utility>

namespace VantorMac {

namespace {

Q_LOGGING_CATEGORY(lcSleep, "dev.vantor.app.sleep")

class LogindBackend final : public SleepAssertion::Backend {
public:
    explicit LogindBackend(QDBusConnection bus) : m_inhibitor(std::move(bus)) {}

    int create(const QString& name) override {
        QString error;
        const int fd = m_inhibitor.inhibit(QStringLiteral("sleep"), QStringLiteral("Vantor"), name,
                                           QStringLiteral("block"), &error);
        if (fd < 0)
            qCWarning(lcSleep) << "sleep inhibitor refused:" << error;
        return fd;
    }

    bool release(int handle) override { return LogindInhibitor::release(handle); }

private:
    LogindInhibitor m_inhibitor;
};

} // namespace

SleepAssertion::SleepAssertion()
    : m_makeBackend([] { return logindBackend(QDBusConnection::systemBus()); }) {}

SleepAssertion::SleepAssertion(std::unique_ptr<Backend> backend) : m_backend(std::move(backend)) {}

// Takes no mutex, so no other thread may still be using the object. A held handle implies a
// backend, since handles come only from its create.
SleepAssertion::~SleepAssertion() {
    if (m_handle >= 0)
        m_backend->release(m_handle);
}

bool SleepAssertion::setActive(bool active) {
    const std::lock_guard guard(m_lock);
    if (active) {
        if (m_handle >= 0)
            return true;
        // Makes the backend once and empties the factory; later locks reuse the backend, even
        // after a release.
        if (!m_backend)
            m_backend = std::exchange(m_makeBackend, {})();
        const int handle = m_backend->create(QString::fromLatin1(assertionName));
        m_handle = handle >= 0 ? handle : -1;
        return m_handle >= 0;
    }
    if (m_handle < 0)
        return true;
    const int handle = m_handle;
    m_handle = -1; // forgotten whatever the release says: a second release could hit a reused descriptor
    return m_backend->release(handle);
}

bool SleepAssertion::isHeld() const {
    const std::lock_guard guard(m_lock);
    return m_handle >= 0;
}

std::unique_ptr<SleepAssertion::Backend> SleepAssertion::logindBackend(QDBusConnection bus) {
    return std::make_unique<LogindBackend>(std::move(bus));
}

} // namespace VantorMac
