#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

namespace VantorMac {

// A complete process environment: variable name to value.
using EnvironmentMap = QMap<QString, QString>;

// What every program run returns. Runs never throw: a start failure is exit code -1 with the error's
// description in `standardError`.
struct CommandOutcome {
    std::int32_t exitCode = 0;
    QString standardOutput; // decoded as UTF-8; empty when the bytes were not valid UTF-8
    QString standardError;
    bool timedOut = false;

    bool operator==(const CommandOutcome&) const = default;
};

// The seam through which the app runs outside programs, so that tests can stand in a fake runner.
// `executablePath` is an absolute path (no search-path lookup). An absent `environment` inherits the app's
// environment; a present one is the child's complete environment (an empty map means no variables at all).
class CommandRunning {
public:
    virtual ~CommandRunning() = default;

    // Blocks the calling thread until the program ends or the runner's time-out ends it.
    virtual CommandOutcome syncRun(const QString& executablePath, const QStringList& arguments,
                                   const std::optional<EnvironmentMap>& environment = std::nullopt) = 0;

    // Suspends the caller until the program ends. `timeoutOverride`, when given, replaces the runner's
    // time-out for this run. Parameters are taken by value: the coroutine outlives the call.
    virtual QCoro::Task<CommandOutcome>
    run(QString executablePath, QStringList arguments,
        std::optional<EnvironmentMap> environment = std::nullopt,
        std::optional<std::chrono::milliseconds> timeoutOverride = std::nullopt) = 0;
};

} // namespace VantorMac
