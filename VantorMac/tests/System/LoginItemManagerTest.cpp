/*
 * Tests the login item manager at two levels. With a fake autostart service it checks how each
 * service status and each refusal turns into a LoginItemStatus; with a real AutostartEntry in a
 * temporary folder it checks that the same calls create, read and remove a file on disk. The last
 * test covers the settings address, which depends on an environment variable of the whole process.
 */
#include "VantorMac/System/LoginItemManager.h"

#include "VantorMac/Platform/AutostartEntry.h"
#include "tests/support/CoroutineTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using VantorMac::AutostartEntry;
using VantorMac::AutostartService;
using VantorMac::AutostartStatus;
using VantorMac::LoginItemManager;
using VantorMac::LoginItemStatus;
using VantorTest::runTask;

namespace {

// A service whose status stays as set: registering and unregistering are counted but change
// nothing. A result after a change therefore shows what the manager read back, not what was asked
// for.
class FakeAutostart final : public AutostartService {
public:
    AutostartStatus status() const override { return statusValue; }
    // An empty optional means success, a text is the reason for a refusal. The call is counted in
    // both cases.
    std::optional<QString> registerApplication() override {
        ++registerCalls;
        return registerError;
    }
    std::optional<QString> unregisterApplication() override {
        ++unregisterCalls;
        return unregisterError;
    }

    AutostartStatus statusValue = AutostartStatus::notRegistered;
    std::optional<QString> registerError;
    std::optional<QString> unregisterError;
    int registerCalls = 0;
    int unregisterCalls = 0;
};

// The text takes part in the comparison, so it must match the manager's message character by
// character.
const LoginItemStatus unknownStatus = LoginItemStatus::unavailable(QStringLiteral("未知的登录项状态"));

// After a change the manager reports the service's status, not the requested value: with
// notRegistered, setEnabled(true) still gives disabled.
TEST(LoginItemManager, MapsEveryServiceStatus) {
    struct Case {
        AutostartStatus service;
        LoginItemStatus current;
        LoginItemStatus afterChange;
    };
    const Case cases[] = {
        {AutostartStatus::notRegistered, LoginItemStatus::disabled(), LoginItemStatus::disabled()},
        {AutostartStatus::enabled, LoginItemStatus::enabled(), LoginItemStatus::enabled()},
        {AutostartStatus::requiresApproval, LoginItemStatus::requiresApproval(),
         LoginItemStatus::requiresApproval()},
        {AutostartStatus::notFound, LoginItemStatus::disabled(), LoginItemStatus::disabled()},
        // Outside the known values the two readings differ on purpose.
        {AutostartStatus::unknown, unknownStatus, LoginItemStatus::disabled()},
        {static_cast<AutostartStatus>(7), unknownStatus, LoginItemStatus::disabled()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.service));
        // A new fake per case, so that the call counts below start from zero.
        auto fake = std::make_shared<FakeAutostart>();
        fake->statusValue = c.service;
        LoginItemManager manager(fake);
        EXPECT_EQ(runTask(manager.currentStatus()), c.current);
        EXPECT_EQ(runTask(manager.setEnabled(true)), c.afterChange);
        EXPECT_EQ(runTask(manager.setEnabled(false)), c.afterChange);
        // One call each, whatever the status: the manager does not skip registering when the
        // service already says enabled.
        EXPECT_EQ(fake->registerCalls, 1);
        EXPECT_EQ(fake->unregisterCalls, 1);
    }
}

TEST(LoginItemManager, RefusedChangesComeBackAsUnavailable) {
    auto fake = std::make_shared<FakeAutostart>();
    // With an enabled service, a manager that ignored the error would return enabled, so the
    // expected text can only come from the refusal.
    fake->statusValue = AutostartStatus::enabled;
    fake->registerError = QStringLiteral("register refused");
    fake->unregisterError = QStringLiteral("unregister refused");
    LoginItemManager manager(fake);
    EXPECT_EQ(runTask(manager.setEnabled(true)),
              LoginItemStatus::unavailable(QStringLiteral("register refused")));
    EXPECT_EQ(runTask(manager.setEnabled(false)),
              LoginItemStatus::unavailable(QStringLiteral("unregister refused")));
}

TEST(LoginItemManager, DefaultStatusIsDisabled) {
    EXPECT_EQ(LoginItemStatus(), LoginItemStatus::disabled());
    // Two unavailable values with different reasons are different, which the comparisons with
    // unknownStatus rely on.
    EXPECT_NE(LoginItemStatus::unavailable(QStringLiteral("a")),
              LoginItemStatus::unavailable(QStringLiteral("b")));
    EXPECT_TRUE(LoginItemStatus::disabled().message().isEmpty());
}

// The manager over a real autostart folder.
class LoginItemManagerOnDisk : public ::testing::Test {
protected:
    // Both locations lie in the temporary folder, which keeps the user's own autostart entries out
    // of reach. Neither folder is created here, so enabling has to create what it needs. If the
    // ASSERT fails, the test body is not run.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_locations.configHome = m_dir.filePath(QStringLiteral("config"));
        m_locations.configDirs = {m_dir.filePath(QStringLiteral("xdg"))};
        m_entry = std::make_shared<AutostartEntry>(QStringLiteral("dev.vantor.app"), m_program, m_locations);
    }

    // Puts any content in the place of the user's entry, creating the folder if needed. The file
    // is closed on return, so the manager can read it at once.
    void writeEntry(const QByteArray& contents) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(m_entry->userEntryPath()).path()));
        QFile file(m_entry->userEntryPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }

    QTemporaryDir m_dir;
    // The test binary itself stands in for the application.
    QString m_program = QCoreApplication::applicationFilePath();
    AutostartEntry::Locations m_locations;
    std::shared_ptr<AutostartEntry> m_entry;
};

TEST_F(LoginItemManagerOnDisk, TogglesTheAutostartEntry) {
    LoginItemManager manager(m_entry);
    EXPECT_EQ(runTask(manager.currentStatus()), LoginItemStatus::disabled());
    EXPECT_EQ(runTask(manager.setEnabled(true)), LoginItemStatus::enabled());
    EXPECT_EQ(runTask(manager.currentStatus()), LoginItemStatus::enabled());
    EXPECT_EQ(runTask(manager.setEnabled(false)), LoginItemStatus::disabled());
    // Disabling deletes the file instead of leaving a hidden entry behind.
    EXPECT_FALSE(QFileInfo::exists(m_entry->userEntryPath()));
    // Never registered: unregistering is not an error.
    EXPECT_EQ(runTask(manager.setEnabled(false)), LoginItemStatus::disabled());
}

TEST_F(LoginItemManagerOnDisk, EntriesNotInForceReadAsDisabledOrUnknown) {
    LoginItemManager manager(m_entry);
    // Built with execValue so that it names this very program; added to it, Hidden=true is the
    // only reason left for reading disabled.
    const QByteArray ours =
        "[Desktop Entry]\nType=Application\nExec=" + AutostartEntry::execValue(m_program).toUtf8() + "\n";
    writeEntry(ours + "Hidden=true\n");
    EXPECT_EQ(runTask(manager.currentStatus()), LoginItemStatus::disabled());
    writeEntry("[Desktop Entry]\nType=Application\nExec=/nonexistent/vantor\n");
    EXPECT_EQ(runTask(manager.currentStatus()), LoginItemStatus::disabled());
    // Without a desktop entry to read, the state is unknown rather than disabled.
    writeEntry("not a desktop file");
    EXPECT_EQ(runTask(manager.currentStatus()), unknownStatus);
    // Enabling replaces whatever was there.
    EXPECT_EQ(runTask(manager.setEnabled(true)), LoginItemStatus::enabled());
}

TEST_F(LoginItemManagerOnDisk, FailedRegistrationCarriesTheReason) {
    ASSERT_TRUE(QDir().mkpath(m_locations.configHome));
    // A plain file takes the name the autostart folder needs, so the folder cannot be made. Unlike
    // missing write permission, this also stops the root user.
    QFile blocker(m_locations.configHome + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItemManager manager(m_entry);
    const LoginItemStatus status = runTask(manager.setEnabled(true));
    // Only the kind and one word of the message are checked, not the full text of the failure.
    EXPECT_EQ(status.kind(), LoginItemStatus::Kind::unavailable);
    EXPECT_TRUE(status.message().contains(QLatin1String("autostart"))) << status.message().toStdString();
}

TEST(LoginItemManagerSettings, PointsAtTheAutostartFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    // An unset variable and an empty one both read as an empty array, so this flag is needed to
    // restore the right one.
    const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    const QUrl url = LoginItemManager::settingsUrl();
    // Restored before the checks, because the variable belongs to the process and later tests
    // would see the temporary path.
    had ? qputenv("XDG_CONFIG_HOME", saved) : qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(url, QUrl::fromLocalFile(dir.path() + QStringLiteral("/autostart")));
    // The test made only the parent folder, so settingsUrl must have created autostart itself.
    EXPECT_TRUE(QFileInfo(url.toLocalFile()).isDir());
}

} // namespace
