#pragma once

#include <QDBusConnection>
#include <QObject>

#include <optional>

class QDBusServiceWatcher;

namespace VantorMac {

// Whether a bus has a tray, followed for as long as the object lives: a StatusNotifierWatcher that reports a
// host drawing items. Asked without blocking, at once and again whenever a watcher takes its name (a
// desktop's panel that starts after the app, or again) or tells of a host coming or going. A watcher the bus
// could start on demand is not started: only a desktop's own panel brings one.
class TrayPresence : public QObject {
    Q_OBJECT

public:
    explicit TrayPresence(QDBusConnection bus, QObject* parent = nullptr);

    // The last answer; none until the first one came. Without a connection to the bus, false from the start.
    std::optional<bool> available() const { return m_available; }

Q_SIGNALS:
    // Every answer, also one that says what the last one said.
    void answered(bool available);

private Q_SLOTS:
    void ask();

private:
    QDBusConnection m_bus;
    QDBusServiceWatcher* m_names = nullptr;
    std::optional<bool> m_available;
    // Only the answer to the last question counts: an earlier one may speak of a watcher gone since.
    quint64 m_question = 0;
};

} // namespace VantorMac
