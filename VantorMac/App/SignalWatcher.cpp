/*
 * Signals cross from the handler to the event loop as single bytes on a socket pair. The
 * constructor opens the pair, stores its ends in globals and then installs the handlers; the
 * notifier runs drain(), which emits one Qt signal per byte. The destructor undoes this in
 * reverse: handlers first, descriptors last.
 */
#include "VantorMac/App/SignalWatcher.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace VantorMac {

namespace {

// [0]: written by the handler, [1]: read by the event loop. -1 while no watcher is installed.
std::atomic<int> g_writeEnd{-1};
int g_readEnd = -1;

extern "C" void forwardSignal(int signalNumber) {
    const int savedErrno = errno;
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full buffer drops the byte; the pending ones already wake the loop.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    // The write may change errno, which the interrupted code may be about to read.
    errno = savedErrno;
}

} // namespace

struct SignalWatcher::Previous {
    int signalNumber;
    struct sigaction action;
};

SignalWatcher::SignalWatcher(QObject* parent) : SignalWatcher({SIGTERM, SIGINT}, parent) {}

SignalWatcher::SignalWatcher(std::initializer_list<int> signalNumbers, QObject* parent) : QObject(parent) {
    if (g_writeEnd.load() >= 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    g_readEnd = fds[1];
    // Stored before a handler is installed, so that the first signal already finds a descriptor.
    g_writeEnd.store(fds[0]);

    for (const int signalNumber : signalNumbers) {
        struct sigaction action = {};
        action.sa_handler = forwardSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        Previous previous{signalNumber, {}};
        // A signal refused here is not restored later, and the shorter list leaves m_valid false.
        if (::sigaction(signalNumber, &action, &previous.action) != 0)
            continue;
        m_previous.push_back(previous);
    }
    m_notifier = new QSocketNotifier(qintptr(g_readEnd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::drain);
    m_valid = m_previous.size() == signalNumbers.size();
}

SignalWatcher::~SignalWatcher() {
    if (!m_notifier)
        return;
    for (const Previous& previous : m_previous)
        ::sigaction(previous.signalNumber, &previous.action, nullptr);
    // From here the constructor's check lets another watcher in.
    const int writeEnd = g_writeEnd.exchange(-1);
    delete m_notifier;
    ::close(writeEnd);
    ::close(g_readEnd);
    g_readEnd = -1;
}

void SignalWatcher::drain() {
    unsigned char buffer[32];
    for (;;) {
        // The end is non-blocking: once it is empty, read() returns -1 and the loop ends.
        const ssize_t count = ::read(g_readEnd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i)
            Q_EMIT signalReceived(int(buffer[i]));
    }
}

} // namespace VantorMac
