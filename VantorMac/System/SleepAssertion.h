#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace VantorMac {

// The one lock that keeps the computer from sleeping while the daemon's agents work. Shared by the model
// and its tasks on any thread: every `setActive` runs whole under the lock, so there is never more than one
// system lock and a check cannot interleave with another call's create or release.
class SleepAssertion {
public:
    // What the system offers: take a lock (a handle >= 0, or -1 when refused) and give it back.
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual int create(const QString& name) = 0;
        virtual bool release(int handle) = 0;
    };

    static constexpr const char* assertionName = "Vantor daemon is working";

    // A logind "sleep" inhibitor on the system bus, connected when the lock is first taken: most runs of the
    // app never hold it, and the connection costs a thread and a socket.
    SleepAssertion();
    explicit SleepAssertion(std::unique_ptr<Backend> backend);
    // A held lock is closed with the object: its descriptor would otherwise leak (the process exit drops it
    // anyway, and the application keeps the object until then).
    ~SleepAssertion();

    SleepAssertion(const SleepAssertion&) = delete;
    SleepAssertion& operator=(const SleepAssertion&) = delete;

    // Holds (true) or drops (false) the lock. Returns whether the requested state is in force, except that a
    // failed release returns false with the lock forgotten all the same.
    bool setActive(bool active);
    bool isHeld() const;

    // The logind backend over `bus`: Inhibit("sleep", "Vantor", name, "block"), the lock held as its
    // descriptor.
    static std::unique_ptr<Backend> logindBackend(QDBusConnection bus);

private:
    mutable std::mutex m_lock;
    std::function<std::unique_ptr<Backend>()> m_makeBackend; // until the first lock
    std::unique_ptr<Backend> m_backend;
    int m_handle = -1; // -1: none held
};

} // namespace VantorMac
