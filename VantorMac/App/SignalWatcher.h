#pragma once

#include <QObject>

#include <initializer_list>
#include <vector>

class QSocketNotifier;

namespace VantorMac {

// Turns POSIX signals (by default SIGTERM and SIGINT) into a Qt signal on the thread that created the
// watcher. The handler only writes the signal number into a socket pair (self-pipe), so no Qt code runs
// inside the handler; the event loop reads it back. One watcher at a time; the previous handlers return when
// it goes.
class SignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit SignalWatcher(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // False when the socket pair or a handler could not be installed (or another watcher is active).
    bool isValid() const { return m_valid; }

Q_SIGNALS:
    void signalReceived(int signalNumber);

private:
    void drain();

    struct Previous;
    std::vector<Previous> m_previous;
    QSocketNotifier* m_notifier = nullptr;
    bool m_valid = false;
};

} // namespace VantorMac
