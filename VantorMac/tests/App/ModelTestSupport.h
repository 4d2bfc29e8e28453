/*
 * Lets a test script what the model's surroundings answer and then read back what the model asked
 * of them. A test fills the fakes and adjusts options(), then make() builds the model and lets its
 * start-up work run; afterwards advance() moves time and settle() runs whatever is queued. The
 * fixture and the options share the same fake objects, so answers can still be added and counters
 * read while the model is running. make() uses the options up, so later changes to them reach only
 * the next model. The fakes and the manual clock must outlive the model, which is why it is torn
 * down first.
 */
#pragma once

// Fakes for the model's collaborators and a fixture that builds a model in a temporary home folder, on a
// manual clock, so that waits of seconds and minutes take no time.

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/ModelErrors.h"
#include "VantorMac/App/VantorModel.h"

#include "KivoKit/Support/Clock.h"

#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <variant>

namespace ModelTest {

using namespace VantorMac;

// Waits until `token` is cancelled, then throws as a cancelled network call does.
inline QCoro::Task<void> hangUntilCancelled(KivoKit::CancellationToken token) {
    // This waits on the system clock, not the test's manual one, so advance() cannot end it. Short
    // of a real hour passing, only cancelling does.
    co_await KivoKit::Clock::system().sleep(std::chrono::hours(1), token);
}

// Each call takes one step off the front of its queue. With nothing scripted, begin() hangs while
// poll() keeps answering "pending".
class FakePairingClient final : public TerminalPairingClienting {
public:
    // One scripted answer: a value, an error, or no answer until the caller cancels.
    struct Hang {};
    using BeginStep = std::variant<PairingCodeGrant, std::exception_ptr, Hang>;
    using PollStep = std::variant<TerminalAuthPollResponse, std::exception_ptr, Hang>;

    std::deque<BeginStep> beginSteps;
    std::deque<PollStep> pollSteps; // when empty: "pending"
    // When set, this replaces the fixed outcome that complete() returns otherwise.
    std::function<TerminalPairingOutcome(const TerminalAuthPollResponse&, const KivoKit::BoxKeyPair&)>
        onComplete;
    int beginCalls = 0;
    int pollCalls = 0;
    // One entry per begin() call, in order, so a test can compare the IDs of successive attempts.
    std::vector<QByteArray> requestIDs;

    // The parameters are taken by value because a coroutine keeps its own copies across a
    // suspension, where a reference could outlive its object. The task starts running when called,
    // so the counter rises even if nobody awaits the result yet.
    QCoro::Task<PairingCodeGrant> begin(QByteArray requestID, KivoKit::CancellationToken token) override {
        ++beginCalls;
        requestIDs.push_back(requestID);
        // The step is copied before the pop, which destroys the element that front() refers to.
        BeginStep step = beginSteps.empty() ? BeginStep(Hang{}) : beginSteps.front();
        if (!beginSteps.empty())
            beginSteps.pop_front();
        // A cancelled hang leaves through an exception. It must not reach the std::get at the end,
        // since the variant holds no grant then.
        if (std::holds_alternative<Hang>(step))
            co_await hangUntilCancelled(token);
        if (auto* error = std::get_if<std::exception_ptr>(&step))
            std::rethrow_exception(*error);
        co_return std::get<PairingCodeGrant>(step);
    }

    QCoro::Task<TerminalAuthPollResponse> poll(QByteArray, KivoKit::CancellationToken token) override {
        ++pollCalls;
        PollStep step = pollSteps.empty() ? PollStep(pending()) : pollSteps.front();
        if (!pollSteps.empty())
            pollSteps.pop_front();
        if (std::holds_alternative<Hang>(step))
            co_await hangUntilCancelled(token);
        if (auto* error = std::get_if<std::exception_ptr>(&step))
            std::rethrow_exception(*error);
        co_return std::get<TerminalAuthPollResponse>(step);
    }

    // The default outcome does not depend on either argument. Tests about the response or the key
    // pair need to set onComplete.
    TerminalPairingOutcome complete(const TerminalAuthPollResponse& response,
                                    const KivoKit::BoxKeyPair& keyPair) const override {
        if (onComplete)
            return onComplete(response, keyPair);
        return {QStringLiteral("token-1"),
                TerminalPairingOutcome::DataKey{QByteArray(32, 'P'), QByteArray(32, 'M')},
                QStringLiteral("5050505050505050")};
    }

    static TerminalAuthPollResponse pending() { return {QStringLiteral("pending"), {}, {}, {}}; }
    // The token here equals the one in the default outcome of complete(), so both agree when a
    // test uses them together.
    static TerminalAuthPollResponse authorized() {
        return {QStringLiteral("authorized"), QStringLiteral("c2VhbGVk"), QStringLiteral("token-1"), true};
    }
    static PairingCodeGrant grant(const QString& code, const QDateTime& expiresAt) {
        return {code, expiresAt};
    }
};

class FakeDependencyProbe final : public DependencyProbing {
public:
    // Given to every caller and not used up. It is read after the delay, so a change made while a
    // snapshot is waiting shows in that snapshot.
    DependencySnapshot result;
    int calls = 0;
    // When set, every snapshot takes this long on `clock`.
    KivoKit::Clock* clock = nullptr;
    std::chrono::milliseconds delay{0};
    QCoro::Task<DependencySnapshot> snapshot() override {
        ++calls;
        // Without both a clock and a positive delay the call completes at once, with no
        // suspension.
        if (clock && delay.count() > 0)
            co_await clock->sleep(delay);
        co_return result;
    }
    // The order is the same as in the snapshot: kivo, codex, claude, git, tools.
    static DependencySnapshot allAvailable() {
        return {InstallationState::available(QStringLiteral("1.2.5")),
                InstallationState::available(QStringLiteral("1.0")),
                InstallationState::available(QStringLiteral("2.0")),
                InstallationState::available(QStringLiteral("2.40")),
                InstallationState::available(QStringLiteral("12"))};
    }
};

class FakeLoginItemManager final : public LoginItemManaging {
public:
    LoginItemStatus current = LoginItemStatus::disabled();
    // Returned by setEnabled() whatever was requested, which lets a test play a system that
    // refuses. It does not alter `current`, so a later status query still gives the old value
    // unless the test changes that too.
    LoginItemStatus afterChange = LoginItemStatus::enabled();
    std::vector<bool> setCalls;
    QCoro::Task<LoginItemStatus> setEnabled(bool enabled) override {
        setCalls.push_back(enabled);
        co_return afterChange;
    }
    QCoro::Task<LoginItemStatus> currentStatus() override { co_return current; }
};

// Each call answers after its own delay on the test's clock, so overlapping refreshes can finish out of
// order.
class FakePermissionProbe final : public PermissionProbing {
public:
    explicit FakePermissionProbe(KivoKit::Clock* clock) : m_clock(clock) {}
    struct Answer {
        PermissionSnapshot snapshot;
        std::chrono::milliseconds delay{0};
    };
    // Shared by snapshot() and requestAutomationAccess(), which draw from it in the order they are
    // called.
    std::deque<Answer> answers;
    int snapshotCalls = 0;
    int automationCalls = 0;

    QCoro::Task<PermissionSnapshot> snapshot() override {
        ++snapshotCalls;
        return answer();
    }
    QCoro::Task<PermissionSnapshot> requestAutomationAccess() override {
        ++automationCalls;
        return answer();
    }

private:
    // The answer is taken before the wait, so it belongs to the order of the calls, not of their
    // completion. With delays of 2 s and then 1 s, the second call finishes first but still
    // returns the second answer. An empty queue gives a default snapshot without delay.
    QCoro::Task<PermissionSnapshot> answer() {
        Answer next = answers.empty() ? Answer{} : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (next.delay.count() > 0)
            co_await m_clock->sleep(next.delay);
        co_return next.snapshot;
    }
    // Not owned; the clock has to outlive the probe's pending waits.
    KivoKit::Clock* m_clock;
};

class FakeTerminalOpener final : public TerminalCommandOpening {
public:
    QStringList opened;
    bool fail = false;
    // A refused command throws before it is recorded, so `opened` lists only those that went
    // through.
    void open(const QString& command) override {
        if (fail)
            throw TerminalOpenError::failed();
        opened << command;
    }
};

class FakeRunner final : public CommandRunning {
public:
    struct Call {
        QString executable;
        QStringList arguments;
        // Empty for synchronous runs, which take no timeout.
        std::optional<std::chrono::milliseconds> timeout;
    };
    std::vector<Call> calls;
    std::deque<CommandOutcome> outcomes; // when empty: exit 0
    KivoKit::Clock* clock = nullptr;     // when set, every asynchronous run takes `delay` on it
    std::chrono::milliseconds delay{0};
    // Answers at once even when a clock is set; only run() waits.
    CommandOutcome syncRun(const QString& executable, const QStringList& arguments,
                           const std::optional<EnvironmentMap>&) override {
        calls.push_back({executable, arguments, std::nullopt});
        return next();
    }
    QCoro::Task<CommandOutcome> run(QString executable, QStringList arguments, std::optional<EnvironmentMap>,
                                    std::optional<std::chrono::milliseconds> timeout) override {
        // The call is recorded before the wait and its outcome taken after it. A test can
        // therefore see a command that is still running and script its result meanwhile, and
        // overlapping runs receive outcomes in the order they finish.
        calls.push_back({executable, arguments, timeout});
        if (clock)
            co_await clock->sleep(delay);
        co_return next();
    }

private:
    CommandOutcome next() {
        if (outcomes.empty())
            return {};
        CommandOutcome outcome = outcomes.front();
        outcomes.pop_front();
        return outcome;
    }
};

class FakeSleepBackend final : public SleepAssertion::Backend {
public:
    // Kept apart from the backend because the sleep assertion owns the backend through a
    // unique_ptr. The fixture holds this part too, so the counts stay readable without access to
    // the backend.
    struct Shared {
        int creates = 0;
        int releases = 0;
        bool refuse = false;
    };
    explicit FakeSleepBackend(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    // Attempts are counted even when refused. Success gives the same id each time, and release()
    // does not look at the id it receives.
    int create(const QString&) override {
        ++m_shared->creates;
        return m_shared->refuse ? -1 : 7;
    }
    bool release(int) override {
        ++m_shared->releases;
        return !m_shared->refuse;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// Creates the parent folders first and overwrites an existing file. It returns false if the file
// cannot be opened or not all bytes are accepted.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

// A file that cannot be opened and an empty file both give an empty array; use QFile::exists to
// tell them apart.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts emissions of one signal (QtTest is not linked into the test programs).
class SignalCounter {
public:
    // The lambda takes no parameters, which Qt also accepts for signals that carry arguments.
    template <typename Signal> SignalCounter(const VantorModel* model, Signal signal) {
        m_connection = QObject::connect(model, signal, [this] { ++m_count; });
    }
    // The lambda holds a pointer to this counter, so the connection must end with it, or a later
    // signal would write to a dead object.
    ~SignalCounter() { QObject::disconnect(m_connection); }
    int count() const { return m_count; }

private:
    QMetaObject::Connection m_connection;
    int m_count = 0;
};

// Spins the event loop so queued resumptions run (the clock's wake-ups are queued, never immediate).
inline void settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // Noon is the starting point to which the wall clock adds the manual clock's time.
        wallOrigin = QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0));
        sleepShared = std::make_shared<FakeSleepBackend::Shared>();
        permissionProbe = std::make_shared<FakePermissionProbe>(&clock);
    }
    void TearDown() override {
        // Let the model's cancelled tasks run to their end before the clock and the fakes go.
        model.reset();
        settle();
    }

    // Options for a model in the temporary folder; tests adjust them before `make()`.
    VantorModel::Options& options() {
        // Built on first use and returned again until make() clears it. The fakes are copied in as
        // shared pointers at that moment, so replacing one of the fixture's pointers later does
        // not reach these options, while changing the object behind it does.
        if (!m_options) {
            m_options.emplace();
            auto& o = *m_options;
            o.serverURLOverride = QUrl(QStringLiteral("https://relay.test"));
            o.userHomePath = temp.path();
            o.legacyLaunchAgentPlistPath =
                temp.filePath(QStringLiteral("Library/LaunchAgents/dev.vantor.kivo-daemon.plist"));
            o.environment = EnvironmentMap{};
            o.pairingClient = pairingClient;
            o.dependencyProbe = dependencyProbe;
            o.loginItemManager = loginItems;
            o.permissionProbe = permissionProbe;
            o.terminalCommandOpener = terminalOpener;
            // The file stays the same throughout a test, so a second model reads the settings the
            // first one saved.
            o.defaults = std::make_shared<QSettings>(temp.filePath(QStringLiteral("defaults.ini")),
                                                     QSettings::IniFormat);
            o.installRunner = installRunner;
            o.migrationRunner = migrationRunner;
            // Looks in `commands` at each call, so removing an entry makes that tool impossible to
            // find from then on.
            o.commandLocator = [this](const QString& name) -> std::optional<QString> {
                const auto it = commands.find(name);
                return it == commands.end() ? std::nullopt : std::optional<QString>(it->second);
            };
            o.sleepAssertion =
                std::make_shared<SleepAssertion>(std::make_unique<FakeSleepBackend>(sleepShared));
            o.clock = &clock;
            // Derived from the manual clock so that dates and waits move together: after advance()
            // by 90 seconds, a clock that began at noon reads 12:01:30.
            o.wallClock = [this] {
                return wallOrigin.addMSecs(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
                        .count());
            };
            o.augmentedEnvironment = [] {
                return EnvironmentMap{{QStringLiteral("PATH"), QStringLiteral("/opt/node/bin:/usr/bin")}};
            };
            // The text is kept even when the write is reported as refused, and the URL opener
            // below works the same way.
            o.pasteboardWriter = [this](const QString& text) {
                pasteboard = text;
                return pasteboardAccepts;
            };
            o.urlOpener = [this](const QUrl& url) {
                openedUrls << url;
                return urlOpenerAccepts;
            };
            o.toolchainInstallCommand = QStringLiteral("sudo apt-get install build-essential git");
            // A coroutine lambda reaches `this` through the closure object, not through its own
            // frame. There is no co_await here, so the body ends within the call; adding one would
            // require the closure to outlive the wait.
            o.daemonStart = [this](DaemonLaunchSpec spec) -> QCoro::Task<bool> {
                starts.push_back(spec);
                // The attempt is already recorded at this point. The exception is stored in the
                // task and surfaces where the model awaits it, and it takes precedence over
                // startResult.
                if (startError)
                    std::rethrow_exception(startError);
                co_return startResult;
            };
            o.daemonStop = [this](bool forceExternal) -> QCoro::Task<void> {
                stops.push_back(forceExternal);
                // Without this statement the lambda would not be a coroutine and would have no
                // task to return.
                co_return;
            };
        }
        return *m_options;
    }

    VantorModel& make() {
        // The new model is built before the old one is destroyed by the assignment, so references
        // from an earlier make() are invalid afterwards.
        model = AppLifecycle::makeModel(std::move(options()));
        // A moved-from optional still counts as filled. Without the reset, the next options()
        // would hand out the emptied object instead of defaults.
        m_options.reset();
        settle();
        return *model;
    }

    // The default location inside the temporary home; a test that sets KIVO_HOME_DIR has to build
    // its own paths.
    QString kivoHome() const { return temp.filePath(QStringLiteral(".kivo")); }
    QString accessKey() const { return kivoHome() + QStringLiteral("/access.key"); }
    QString settingsFile() const { return kivoHome() + QStringLiteral("/settings.json"); }

    void advance(std::chrono::milliseconds by) {
        // In small steps, letting the woken coroutines run between them, as real time would.
        const auto step = std::chrono::milliseconds(250);
        // One big jump would wake a repeating 1 s wait once and start its next wait from the end
        // of the jump, so advancing 5 s would give one round instead of five. The last step is cut
        // to fit: 600 ms becomes 250, 250 and 100.
        for (auto done = std::chrono::milliseconds(0); done < by; done += step) {
            clock.advance(std::min(step, by - done));
            settle(5);
        }
        settle();
    }

    // A legacy "access.key" for a fixed secret.
    void writeLegacyCredentials() {
        // Call this before make(), so the credentials are there when the model starts.
        writeFile(accessKey(), R"({"token":"t","secret":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");
    }

    QTemporaryDir temp;
    KivoKit::ManualClock clock;
    QDateTime wallOrigin;
    std::shared_ptr<FakePairingClient> pairingClient = std::make_shared<FakePairingClient>();
    std::shared_ptr<FakeDependencyProbe> dependencyProbe = std::make_shared<FakeDependencyProbe>();
    std::shared_ptr<FakeLoginItemManager> loginItems = std::make_shared<FakeLoginItemManager>();
    std::shared_ptr<FakePermissionProbe> permissionProbe;
    std::shared_ptr<FakeTerminalOpener> terminalOpener = std::make_shared<FakeTerminalOpener>();
    std::shared_ptr<FakeRunner> installRunner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeRunner> migrationRunner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeSleepBackend::Shared> sleepShared;
    // The only tools the locator finds by default.
    std::map<QString, QString> commands{{QStringLiteral("kivo"), QStringLiteral("/opt/kivo/bin/kivo")},
                                        {QStringLiteral("npm"), QStringLiteral("/opt/node/bin/npm")}};
    QString pasteboard;
    bool pasteboardAccepts = true;
    QList<QUrl> openedUrls;
    bool urlOpenerAccepts = true;
    std::vector<DaemonLaunchSpec> starts;
    std::vector<bool> stops;
    bool startResult = true;
    // Null means that a start gives startResult.
    std::exception_ptr startError;
    // Declared after the clock, the fakes and the folder, so it is also destroyed before them if
    // TearDown has not already done so.
    std::unique_ptr<VantorModel> model;

private:
    // Empty until options() is first called, and again after each make().
    std::optional<VantorModel::Options> m_options;
};

} // namespace ModelTest
