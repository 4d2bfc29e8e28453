#include "VantorMac/System/JoiningCommandRunner.h"

#include "KivoKit/Support/Clock.h"
#include "tests/support/CoroutineTest.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace VantorMac;
using namespace std::chrono_literals;

// Each run takes 100 ms of the test's clock and answers with its own number.
class SlowRunner final : public CommandRunning {
public:
    KivoKit::ManualClock clock;
    QStringList started;

    CommandOutcome syncRun(const QString& program, const QStringList&,
                           const std::optional<EnvironmentMap>&) override {
        started.append(program);
        return CommandOutcome{0, QString::number(started.size()), {}, false};
    }
    QCoro::Task<CommandOutcome> run(QString program, QStringList, std::optional<EnvironmentMap>,
                                    std::optional<std::chrono::milliseconds>) override {
        started.append(program);
        const QString number = QString::number(started.size());
        co_await clock.sleep(100ms);
        co_return CommandOutcome{0, number, {}, false};
    }
};

struct Collected {
    QList<CommandOutcome> outcomes;
};

QCoro::Task<void> collect(QCoro::Task<CommandOutcome> run, std::shared_ptr<Collected> into) {
    into->outcomes.append(co_await std::move(run));
}

void settle() {
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
}

TEST(JoiningCommandRunner, IdenticalRunsUnderWayShareOneProgramRun) {
    SlowRunner inner;
    JoiningCommandRunner runner(inner);
    auto results = std::make_shared<Collected>();
    const EnvironmentMap environment{{QStringLiteral("PATH"), QStringLiteral("/usr/bin")}};

    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")}), results);
    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")}), results); // joins
    // Anything that differs is another run: arguments, environment, time-out.
    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("-v")}), results);
    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")}, environment), results);
    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")}, std::nullopt, 15s),
            results);
    EXPECT_EQ(inner.started.size(), 4);
    EXPECT_EQ(runner.runsInProgress(), 4);

    inner.clock.advance(100ms);
    settle();
    ASSERT_EQ(results->outcomes.size(), 5);
    EXPECT_EQ(runner.runsInProgress(), 0);
    // Both callers of the shared run got its outcome (the first run's number).
    int sharedAnswers = 0;
    for (const CommandOutcome& outcome : std::as_const(results->outcomes))
        sharedAnswers += outcome.standardOutput == QLatin1String("1");
    EXPECT_EQ(sharedAnswers, 2);

    // Once a run has ended nothing of it is kept: the next request runs the program again.
    collect(runner.run(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")}), results);
    EXPECT_EQ(inner.started.size(), 5);
    inner.clock.advance(100ms);
    settle();
    ASSERT_EQ(results->outcomes.size(), 6);
    EXPECT_EQ(results->outcomes.last().standardOutput, QStringLiteral("5"));

    // A blocking run is never shared.
    runner.syncRun(QStringLiteral("/usr/bin/cc"), {QStringLiteral("--version")});
    EXPECT_EQ(inner.started.size(), 6);
}

} // namespace
