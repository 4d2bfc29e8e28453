// Credentials on the wire and in the two stores; the keychain store against a real Secret Service
// (gnome-keyring) on a private session bus that the test starts.

#include "KivoKit/Auth/CredentialStore.h"
#include "KivoKit/Models/Decoding.h"

#include "CoroutineTest.h"
#include "PrivateDBusDaemon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <qt6keychain/keychain.h>

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace std::chrono_literals;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// Checks how credentials are turned into JSON and back, and how the in-memory and keychain stores
// keep them. The keychain tests share one lazily started bus and keyring, and the address of that
// bus has to be in the environment before anything opens the session bus. The case without a
// Secret Service runs this same executable again as a child on a bus that has no keyring, then
// searches the child's home for the token it tried to save. sample() supplies the value that the
// tests write and compare.
Credentials sample(const QString& token = QStringLiteral("tok/1")) {
    return Credentials{token, QByteArray::fromHex("00ff10"),
                       QUrl(QStringLiteral("https://relay.example/api"))};
}

// A session bus that only knows the services we start on it, with the keyring started on it where asked.
class PrivateBus {
public:
    // Each early return leaves a state that callers can read: an empty address() when the bus did
    // not start, or keyringReady() still false when the keyring was not asked for or did not
    // start. So address() has to be checked before keyringReady().
    explicit PrivateBus(bool withKeyring) {
        if (!m_bus.start().isEmpty())
            return;
        m_address = m_bus.address();
        if (!withKeyring)
            return;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The daemon gets the private bus and directories below the temporary one, so it neither
        // registers on the user's session bus nor opens the user's own keyrings.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_keyring.setProcessEnvironment(env);
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                         QStringLiteral("--components=secrets")});
        if (!m_keyring.waitForStarted(5000))
            return;
        // With --unlock the daemon reads the password from standard input up to its end, so the
        // write channel must be closed or it would keep waiting.
        m_keyring.write("throwaway-test-password\n");
        m_keyring.closeWriteChannel();
        // A named connection of its own leaves QDBusConnection::sessionBus() untouched, which
        // would otherwise be fixed before the environment is set.
        QDBusConnection probe =
            QDBusConnection::connectToBus(m_address, QStringLiteral("vantor-keyring-probe"));
        // A started process is not yet a usable keyring, so this waits up to 15 seconds for the
        // service name to appear on the bus. isConnected() is asked first because interface() is
        // null on a connection that failed.
        m_keyringReady = spinUntil(
            [&] {
                return probe.isConnected() &&
                       probe.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
            },
            15s);
        // Qt keeps connections by name; while this one is registered, connecting again under the
        // same name would return it, whatever address was given.
        QDBusConnection::disconnectFromBus(QStringLiteral("vantor-keyring-probe"));
    }
    // The keyring goes before the bus it is connected to. It gets three seconds to end by itself
    // and is killed after that; the last wait collects the killed process.
    ~PrivateBus() {
        if (m_keyring.state() != QProcess::NotRunning) {
            m_keyring.terminate();
            if (!m_keyring.waitForFinished(3000))
                m_keyring.kill();
            m_keyring.waitForFinished(3000);
        }
        m_bus.stop();
    }
    const QString& address() const { return m_address; }
    bool keyringReady() const { return m_keyringReady; }
    QString home() const { return m_dir.path(); }

private:
    // Declared first and so destroyed last: the directory is removed only after the process
    // members are gone.
    QTemporaryDir m_dir;
    VantorTest::PrivateDBusDaemon m_bus;
    QProcess m_keyring;
    QString m_address;
    bool m_keyringReady = false;
};

// Every test of a process shares one bus: the process's session bus connection is made once.
PrivateBus* keyringBus() {
    // Runs at the first call only, and the object is never deleted, so the address stays valid for
    // every later test.
    static PrivateBus* bus = [] {
        auto* created = new PrivateBus(true);
        // Must come before the first use of the session bus in this process. When no bus could be
        // started the variable stays as it was, and SetUp() skips the tests.
        if (!created->address().isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", created->address().toUtf8());
        return created;
    }();
    return bus;
}

} // namespace

TEST(Credentials, JsonHoldsExactlyTokenSecretAndServerUrl) {
    const nlohmann::json json = nlohmann::json::parse(sample().toJsonBytes().toStdString());
    // Parsed values are compared, so key order and spacing do not matter, but an extra or missing
    // field does. The secret's bytes 00 ff 10 become "AP8Q" in base64.
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"token":"tok/1","secret":"AP8Q","serverURL":"https://relay.example/api"})"));
    EXPECT_EQ(Credentials::fromJson(json), sample());

    // In order: no server URL, a token that is a number, a secret that is not base64, and an empty
    // server URL.
    for (const char* bad :
         {R"({"token":"t","secret":"AP8Q"})", R"({"token":1,"secret":"AP8Q","serverURL":"https://h"})",
          R"({"token":"t","secret":"not base64!","serverURL":"https://h"})",
          R"({"token":"t","secret":"AP8Q","serverURL":""})"})
        EXPECT_THROW(Credentials::fromJsonBytes(bad), DecodingError) << bad;
    // A parser error never quotes the bytes it read: they may be the secret.
    try {
        // The text ends inside the token string, so parsing fails with part of the secret already
        // read. nlohmann's own message would quote that last piece.
        Credentials::fromJsonBytes(R"({"token":"sup3rsecret)");
        ADD_FAILURE();
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string(error.what()).find("sup3r"), std::string::npos) << error.what();
    }
}

TEST(InMemoryCredentialStore, CopiesShareOneBox) {
    InMemoryCredentialStore store;
    // Copied while the store is still empty, so what it returns later can only come from shared
    // state. It is const, and load() is not, hence the further copy for each load below.
    const InMemoryCredentialStore copy = store;
    EXPECT_EQ(runTask(store.load()), std::nullopt);
    runTask(store.save(sample()));
    EXPECT_EQ(runTask(InMemoryCredentialStore(copy).load()), sample());
    runTask(store.remove());
    EXPECT_EQ(runTask(InMemoryCredentialStore(copy).load()), std::nullopt);
}

// A machine without a bus daemon skips these tests, but a keyring that does not come up fails
// them. The account is the name of the running test, so tests on the shared keyring do not see
// each other's items.
class KeychainStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (keyringBus()->address().isEmpty())
            GTEST_SKIP() << "no D-Bus daemon could be started here (is dbus-daemon installed?)";
        ASSERT_TRUE(keyringBus()->keyringReady())
            << "gnome-keyring-daemon did not come up on the private bus";
    }
    KeychainCredentialStore store{
        QStringLiteral("dev.vantor.tests"),
        QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

TEST_F(KeychainStore, SavesReplacesLoadsAndRemoves) {
    EXPECT_EQ(runTask(store.load()), std::nullopt);
    runTask(store.save(sample(QStringLiteral("first"))));
    EXPECT_EQ(runTask(store.load()), sample(QStringLiteral("first")));
    runTask(store.save(sample(QStringLiteral("second"))));
    EXPECT_EQ(runTask(store.load()), sample(QStringLiteral("second")));
    // Another account is another item.
    KeychainCredentialStore other(store.service(), store.account() + QStringLiteral("-other"));
    EXPECT_EQ(runTask(other.load()), std::nullopt);
    runTask(store.remove());
    runTask(store.remove()); // removing what is not there is no error
    EXPECT_EQ(runTask(store.load()), std::nullopt);
}

TEST_F(KeychainStore, AnItemThatIsNotCredentialsIsInvalidJson) {
    // Written straight through QtKeychain under the service and key the store reads, because
    // save() could not produce an item with a field missing. The job deletes itself after it has
    // finished, which is QtKeychain's default.
    auto* job = new QKeychain::WritePasswordJob(store.service());
    job->setKey(store.account());
    job->setBinaryData(R"({"token":"t","secret":"AP8Q"})");
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, [&finished] { finished = true; });
    job->start();
    ASSERT_TRUE(spinUntil([&] { return finished; }, 10s));
    try {
        runTask(store.load());
        ADD_FAILURE() << "loaded an item without a server URL";
    } catch (const CredentialStoreError& error) {
        EXPECT_EQ(error.kind, CredentialStoreError::invalidJSON);
        // The description has to name the missing field, not just say that decoding failed.
        EXPECT_TRUE(error.description.contains(QStringLiteral("serverURL"))) << error.what();
    }
    runTask(store.remove());
}

// Runs in a child process of its own: a process keeps the first session bus it connected to.
TEST(KeychainWithoutSecretService, DISABLED_Child) {
    KeychainCredentialStore store(QStringLiteral("dev.vantor.tests"), QStringLiteral("no-service"));
    // The calls are wrapped in lambdas so that each one starts inside the try block. The load is
    // awaited in a coroutine of its own to drop its result, which gives all of them the same
    // Task<void> type.
    for (const auto& attempt : std::initializer_list<std::function<QCoro::Task<void>()>>{
             [&] { return store.save(sample(QStringLiteral("must-not-land-on-disk"))); },
             [&]() -> QCoro::Task<void> { co_await store.load(); },
             [&] {
                 return store.remove();
             }}) {
        try {
            runTask(attempt());
            ADD_FAILURE() << "a keychain call succeeded without a Secret Service";
        } catch (const CredentialStoreError& error) {
            EXPECT_EQ(error.kind, CredentialStoreError::unavailable);
            EXPECT_NE(error.status, 0);
        }
    }
}

TEST(KeychainWithoutSecretService, ReportsUnavailableAndWritesNoFile) {
    PrivateBus bus(false);
    if (bus.address().isEmpty())
        GTEST_SKIP() << "no D-Bus daemon could be started here (is dbus-daemon installed?)";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    env.insert(QStringLiteral("HOME"), bus.home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), bus.home() + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), bus.home() + QStringLiteral("/data"));
    // QtKeychain looks at this variable when it picks a backend on Linux; without it the choice
    // does not depend on the desktop the tests run under.
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=KeychainWithoutSecretService.DISABLED_Child")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // The exit code is not enough: GoogleTest also returns 0 when the filter matches no test, for
    // example after the child test was renamed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();

    // No plain-text fallback anywhere under the child's home.
    QDirIterator files(bus.home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // The text searched for is the token the child passed to save(), so the two literals must stay
    // the same.
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(file.readAll().contains("must-not-land-on-disk")) << file.fileName().toStdString();
        }
    }
}
