#pragma once

#include "KivoKit/Support/Clock.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <signal.h>

namespace DaemonTest {

// A clock that runs `factor` times faster than real time: the app's own timings (2 s back-off, 5 s health
// checks, 30 s readiness) keep their proportions but a test sees them in milliseconds. Every requested sleep
// is recorded in the clock's own (fast) time.
class WarpClock final : public KivoKit::Clock {
public:
    explicit WarpClock(int factor) : m_factor(factor), m_origin(std::chrono::steady_clock::now()) {}

    TimePoint now() const override {
        const auto real = std::chrono::steady_clock::now() - m_origin;
        return m_origin + real * m_factor;
    }

    QCoro::Task<void> sleep(Duration duration, KivoKit::CancellationToken token = {}) override {
        m_sleeps.push_back(duration);
        // Round up: a zero-length real sleep would spin the loops that poll.
        const auto real = std::max(Duration(1), Duration((duration.count() + m_factor - 1) / m_factor));
        co_await KivoKit::Clock::system().sleep(real, std::move(token));
    }

    const std::vector<Duration>& sleeps() const { return m_sleeps; }
    std::vector<Duration> sleepsLongerThan(Duration floor, Duration except) const {
        std::vector<Duration> picked;
        for (Duration d : m_sleeps) {
            if (d > floor && d != except)
                picked.push_back(d);
        }
        return picked;
    }

private:
    int m_factor;
    TimePoint m_origin;
    std::vector<Duration> m_sleeps;
};

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(bytes);
    return true;
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A live process, not a zombie: the fixtures' children are reaped by Qt, but the check stays honest anyway.
inline bool isAlive(qint64 pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) != "Z";
}

// The pids of the fake daemons started with this log, in start order.
inline std::vector<qint64> loggedPids(const QString& logPath) {
    std::vector<qint64> pids;
    static const QRegularExpression line(QStringLiteral("^fake-daemon pid=(\\d+) "),
                                         QRegularExpression::MultilineOption);
    auto it = line.globalMatch(QString::fromUtf8(readFile(logPath)));
    while (it.hasNext())
        pids.push_back(it.next().captured(1).toLongLong());
    return pids;
}

// The pids of the children the fake daemons logged (FAKE_DAEMON_SPAWN_CHILD), in start order.
inline std::vector<qint64> loggedChildPids(const QString& logPath) {
    std::vector<qint64> pids;
    static const QRegularExpression line(QStringLiteral("^fake-daemon child=(\\d+)$"),
                                         QRegularExpression::MultilineOption);
    auto it = line.globalMatch(QString::fromUtf8(readFile(logPath)));
    while (it.hasNext())
        pids.push_back(it.next().captured(1).toLongLong());
    return pids;
}

inline QString fakeDaemonPath() {
#ifdef VANTOR_FAKE_DAEMON_PATH
    return QStringLiteral(VANTOR_FAKE_DAEMON_PATH);
#else
    return qEnvironmentVariable("VANTOR_BINARY_DIR") +
           QStringLiteral("/tests/fixtures/fake-daemon/fake-kivo-daemon");
#endif
}

} // namespace DaemonTest
