#pragma once

#include "VantorMac/System/CommandRunning.h"

#include <memory>

namespace VantorMac {

// Runs each read-only check once however many probes ask for it at the same moment: a run asked for while an
// identical one (same program, arguments, environment and time-out) is under way waits for that run and gets
// its outcome, instead of starting the program again. Nothing is kept once a run has ended: the next request
// starts the program afresh. Only for programs that change nothing, whose answer does not depend on who asks.
// Belongs to the thread of its event loop; `inner` must outlive every run in progress.
class JoiningCommandRunner final : public CommandRunning {
public:
    explicit JoiningCommandRunner(CommandRunning& inner);
    ~JoiningCommandRunner() override;

    // Passed straight through: a blocking run has no one to share with.
    CommandOutcome syncRun(const QString& executablePath, const QStringList& arguments,
                           const std::optional<EnvironmentMap>& environment = std::nullopt) override;
    QCoro::Task<CommandOutcome>
    run(QString executablePath, QStringList arguments,
        std::optional<EnvironmentMap> environment = std::nullopt,
        std::optional<std::chrono::milliseconds> timeoutOverride = std::nullopt) override;

    // How many distinct runs are under way now.
    int runsInProgress() const;

private:
    struct Shared;
    static QCoro::Task<CommandOutcome> joinOrRun(std::shared_ptr<Shared> d, QString executablePath,
                                                 QStringList arguments,
                                                 std::optional<EnvironmentMap> environment,
                                                 std::optional<std::chrono::milliseconds> timeout);

    std::shared_ptr<Shared> d;
};

} // namespace VantorMac
