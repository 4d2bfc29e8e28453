#pragma once

// Stand-ins for the outside world of the dependency, permission and git probes: a runner that answers from a
// table, a program locator over a fixed set of names, and a login item manager with a fixed status.

#include "VantorMac/System/CommandRunning.h"
#include "VantorMac/System/DependencyProbe.h"
#include "VantorMac/System/LoginItemManaging.h"
#include "VantorMac/System/PermissionProbe.h"

#include <QCoroTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <chrono>
#include <optional>
#include <ostream>

namespace VantorTest {

using VantorMac::CommandOutcome;
using VantorMac::EnvironmentMap;

struct RecordedRun {
    QString program;
    QStringList arguments;
    std::optional<EnvironmentMap> environment;
    std::optional<std::chrono::milliseconds> timeoutOverride;

    // "codex login status": the program's file name and its arguments.
    QString key() const {
        return (QStringList{QFileInfo(program).fileName()} + arguments).join(QLatin1Char(' '));
    }
};

inline CommandOutcome exits(int code, QString out = {}, QString err = {}, bool timedOut = false) {
    return CommandOutcome{code, std::move(out), std::move(err), timedOut};
}

// Answers each run from `answers` (by RecordedRun::key); an unknown command fails like a missing program.
class FakeRunner final : public VantorMac::CommandRunning {
public:
    QHash<QString, CommandOutcome> answers;
    QHash<QString, std::chrono::milliseconds> delays; // by key: the run suspends this long
    QList<RecordedRun> runs;
    QStringList events; // "start <key>" and "end <key>", in the order they happened
    int inFlight = 0;
    int maxInFlight = 0;

    CommandOutcome syncRun(const QString& executablePath, const QStringList& arguments,
                           const std::optional<EnvironmentMap>& environment) override {
        RecordedRun run{executablePath, arguments, environment, std::nullopt};
        runs.append(run);
        return answerFor(run.key());
    }

    QCoro::Task<CommandOutcome> run(QString executablePath, QStringList arguments,
                                    std::optional<EnvironmentMap> environment,
                                    std::optional<std::chrono::milliseconds> timeoutOverride) override {
        RecordedRun run{executablePath, arguments, environment, timeoutOverride};
        const QString key = run.key();
        runs.append(run);
        events.append(QStringLiteral("start ") + key);
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (delays.contains(key))
            co_await QCoro::sleepFor(delays.value(key));
        --inFlight;
        events.append(QStringLiteral("end ") + key);
        co_return answerFor(key);
    }

    QStringList keys() const {
        QStringList result;
        for (const RecordedRun& run : runs)
            result.append(run.key());
        return result;
    }

    std::optional<RecordedRun> find(const QString& key) const {
        for (const RecordedRun& run : runs) {
            if (run.key() == key)
                return run;
        }
        return std::nullopt;
    }

private:
    CommandOutcome answerFor(const QString& key) const {
        return answers.value(key, exits(-1, {}, QStringLiteral("No such file or directory")));
    }
};

// Finds exactly the given program names, in "/fake/bin".
inline VantorMac::CommandLocator locatorFor(QStringList installed) {
    const QSet<QString> names(installed.cbegin(), installed.cend());
    return [names](const QString& name) -> std::optional<QString> {
        if (names.contains(name))
            return QStringLiteral("/fake/bin/") + name;
        return std::nullopt;
    };
}

class FakeLoginItems final : public VantorMac::LoginItemManaging {
public:
    VantorMac::LoginItemStatus status = VantorMac::LoginItemStatus::disabled();

    QCoro::Task<VantorMac::LoginItemStatus> setEnabled(bool) override { co_return status; }
    QCoro::Task<VantorMac::LoginItemStatus> currentStatus() override { co_return status; }
};

} // namespace VantorTest

namespace VantorMac {

inline void PrintTo(const InstallationState& state, std::ostream* os) {
    static const char* names[] = {"available", "upgradeRequired", "checking", "missing", "loginMissing"};
    *os << names[static_cast<int>(state.kind())];
    if (!state.version().isEmpty())
        *os << "(" << state.version().toStdString() << ")";
}

inline void PrintTo(PermissionState state, std::ostream* os) {
    static const char* names[] = {"granted", "denied", "optional", "unknown"};
    *os << names[static_cast<int>(state)];
}

} // namespace VantorMac
