#pragma once

// Watches whether the device has a usable network path and calls a handler each time that flips. The first
// report after start() is never passed on: it only says where we stand. Repeats of the same usability (one
// usable interface replacing another) are not passed on either, and the handler learns only that usability
// changed, not to what.
//
// On Linux the path comes from QNetworkInformation's reachability (NetworkManager, else GLib's network
// monitor): "usable" means the system has a route beyond the local link (reachability Site or Online), or
// cannot tell (Unknown). Without a backend the path counts as usable and the handler never runs.

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace KivoKit {

// Where path reports come from. One source serves one start(); stop() ends it for good.
class NetworkPathSource {
public:
    using Report = std::function<void(bool usable)>;

    virtual ~NetworkPathSource() = default;
    // Reports the current usability soon after (never inside this call), then every change; repeats are
    // allowed. Reports arrive on the thread that called start().
    virtual void start(Report report) = 0;
    // No report arrives after this returns.
    virtual void stop() = 0;
};

// The system's source: QNetworkInformation reachability, loaded on first use.
class SystemNetworkPathSource final : public NetworkPathSource {
public:
    SystemNetworkPathSource();
    ~SystemNetworkPathSource() override;
    void start(Report report) override;
    void stop() override;

private:
    std::unique_ptr<QObject> m_context; // owns the connection and the queued reports
};

class KivoNetworkPathMonitor : public QObject {
    Q_OBJECT
public:
    // Called after a flip between usable and unusable; it may start asynchronous work of its own.
    using Handler = std::function<void()>;
    using SourceFactory = std::function<std::unique_ptr<NetworkPathSource>()>;

    // Does not start watching. An empty `sourceFactory` means SystemNetworkPathSource.
    explicit KivoNetworkPathMonitor(Handler onChange, SourceFactory sourceFactory = {},
                                    QObject* parent = nullptr);
    ~KivoNetworkPathMonitor() override;

    // Replaces the handler; callable from any thread. Later flips call the new one.
    void setHandler(Handler handler);
    // Starts watching; a second call while watching does nothing. Call start() and stop() on the monitor's
    // thread, one at a time.
    void start();
    // Stops watching and forgets the last path, so that the first report after the next start() is silent
    // again.
    void stop();

    bool isStarted() const { return m_source != nullptr; }

private:
    void pathReported(bool usable);

    SourceFactory m_sourceFactory;
    std::unique_ptr<NetworkPathSource> m_source;

    mutable std::mutex m_lock; // guards the two below
    Handler m_onChange;
    std::optional<bool> m_lastUsable;
};

} // namespace KivoKit
