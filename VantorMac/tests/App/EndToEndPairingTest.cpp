// One whole pairing in one process: the model's real pairing client against a loopback relay, the phone's
// sealed answer, the credential files, the fake Kivo daemon launched by the real supervisor, and the sleep
// monitor reading the daemon's sessions; then the stop on quit.

#include "ModelTestSupport.h"

#include "FakeHttpServer.h"
#include "VantorMac/tests/Daemon/DaemonTestSupport.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace ModelTest;
using namespace std::chrono_literals;

// Runs a pairing from the code request to the stop on quit, with fakes only at the edges. The
// model registers with a loopback relay, fetches a code and polls until the handler answers as the
// phone would. The opened answer becomes the credential files, the supervisor starts the fake
// daemon on them, and the sleep monitor reads its sessions. Each stage waits for the one before,
// so the order of the checks matters. The model and the supervisor share one test clock, while the
// waits in the test have limits of their own.
class EndToEndPairingTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    DaemonTest::WarpClock warp{10};
    VantorTest::FakeHttpServer relay;
    std::shared_ptr<FakeSleepBackend::Shared> sleepShared = std::make_shared<FakeSleepBackend::Shared>();
    QByteArray contentPublicKey =
        QByteArray::fromHex("8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f");
    int polls = 0;
};

TEST_F(EndToEndPairingTest, PhoneAnswerBindsTheMacAndStartsTheDaemon) {
    // The daemon is a separate program that has to be built first; without it the test is skipped
    // rather than failed.
    const QString daemonPath = DaemonTest::fakeDaemonPath();
    if (!QFileInfo(daemonPath).isExecutable())
        GTEST_SKIP() << "fake daemon not built: " << daemonPath.toStdString();

    relay.setHandler([this](const VantorTest::HttpRequest& request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        if (request.path() == "/v1/pairing/codes") {
            // The expiry is taken from the system time, ten minutes ahead, so the code is still
            // valid while the test polls.
            const QDateTime expires = QDateTime::currentDateTimeUtc().addSecs(600);
            return VantorTest::HttpResponse::json(200, "{\"code\":\"482913\",\"expiresAt\":\"" +
                                                           formatInternetDateTime(expires).toUtf8() + "\"}");
        }
        if (request.path() != "/v1/auth/request")
            return VantorTest::HttpResponse::json(404, "{}");
        // The first request registers, the next one finds the request still pending, then the phone answers.
        if (polls++ < 2)
            return VantorTest::HttpResponse::json(200, R"({"state":"requested"})");
        // The answer is sealed to the public key sent in this very request, so the model can open
        // it only with the private key that belongs to it.
        const QByteArray terminalKey = KivoKit::Base64Coding::decode(
            body.value(QStringLiteral("publicKey")).toString(), KivoKit::Base64Variant::base64);
        const QByteArray sealed = KivoKit::TerminalAuthAnswer::v2(contentPublicKey, terminalKey);
        return VantorTest::HttpResponse::json(
            200, R"({"state":"authorized","token":"tok-e2e","supportsV2":true,"response":")" +
                     sealed.toBase64() + "\"}");
    });

    VantorModel::Options o;
    // The server address, the home folder and the settings file all point into the test, so the
    // user's real pairing and settings are left alone. FAKE_DAEMON_SESSIONS is the source of the
    // two sessions expected further down.
    o.serverURLOverride = relay.url();
    o.userHomePath = temp.path();
    o.environment = EnvironmentMap{{QStringLiteral("KIVO_HOME_DIR"), temp.filePath(QStringLiteral("kivo"))},
                                   {QStringLiteral("FAKE_DAEMON_SESSIONS"), QStringLiteral("2")}};
    o.dependencyProbe = std::make_shared<FakeDependencyProbe>();
    o.loginItemManager = std::make_shared<FakeLoginItemManager>();
    o.permissionProbe = std::make_shared<FakePermissionProbe>(&warp);
    o.terminalCommandOpener = std::make_shared<FakeTerminalOpener>();
    o.defaults =
        std::make_shared<QSettings>(temp.filePath(QStringLiteral("defaults.ini")), QSettings::IniFormat);
    o.installRunner = std::make_shared<FakeRunner>();
    o.daemonCommandPath = daemonPath;
    o.sleepAssertion = std::make_shared<SleepAssertion>(std::make_unique<FakeSleepBackend>(sleepShared));
    o.clock = &warp;
    o.augmentedEnvironment = [] {
        return EnvironmentMap{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    };
    // The supervisor has a clock setting of its own, which must be the model's clock too, or their
    // timeouts would run at different speeds.
    o.supervisorConfiguration.clock = &warp;
    o.supervisorConfiguration.terminateGrace = 5s;
    // The options are moved away here and must not be read afterwards. The model is a local, so it
    // is destroyed before the fixture's clock and relay, which it uses through a pointer and an
    // address.
    const std::unique_ptr<VantorModel> built = AppLifecycle::makeModel(std::move(o));
    VantorModel& model = *built;
    const QString home = model.kivoHomePath();

    model.requestPairing();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return model.pairingCode().has_value(); }, 10s));
    EXPECT_EQ(model.formattedCode(), QStringLiteral("482 913"));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return model.credentialsExist(); }, 20s));
    EXPECT_FALSE(model.isPairing());
    // The fingerprint is the first 8 bytes of the content key, shown as 16 upper-case hex digits.
    EXPECT_EQ(model.accountFingerprint(), QString::fromLatin1(contentPublicKey.left(8).toHex().toUpper()));

    // The relay saw register, code request and the polls, each with the same request key.
    std::vector<QByteArray> paths;
    for (const auto& request : relay.requests())
        paths.push_back(request.path());
    // Three calls to the auth path are needed before the answer comes, and one call for the code,
    // which makes at least four. Registration has to come before the code request.
    ASSERT_GE(paths.size(), 4u);
    EXPECT_EQ(paths[0], "/v1/auth/request");
    EXPECT_EQ(paths[1], "/v1/pairing/codes");
    EXPECT_EQ(relay.requests()[0].header("X-Kivo-Client"), "cli/1.2.5");

    const QJsonObject credentials =
        QJsonDocument::fromJson(readFile(home + QStringLiteral("/access.key"))).object();
    EXPECT_EQ(credentials.value(QStringLiteral("token")).toString(), QStringLiteral("tok-e2e"));
    const QJsonObject encryption = credentials.value(QStringLiteral("encryption")).toObject();
    // The stored key must be the one the phone sealed into its answer, which shows that the answer
    // was really opened. The machine key has to be 32 bytes long, and no plain "secret" entry may
    // stand beside the encryption block.
    EXPECT_EQ(QByteArray::fromBase64(encryption.value(QStringLiteral("publicKey")).toString().toLatin1()),
              contentPublicKey);
    EXPECT_EQ(
        QByteArray::fromBase64(encryption.value(QStringLiteral("machineKey")).toString().toLatin1()).size(),
        32);
    EXPECT_FALSE(credentials.contains(QStringLiteral("secret")));
    const QJsonObject settings =
        QJsonDocument::fromJson(readFile(home + QStringLiteral("/settings.json"))).object();
    EXPECT_EQ(settings.value(QStringLiteral("serverUrl")).toString(), relay.url().toString());
    for (const char* name : {"/access.key", "/settings.json"}) {
        // The mask keeps the read and write bits of group and others, and none of them may be set.
        // The files hold the token and the keys, so other users must not get at them.
        EXPECT_EQ(QFile::permissions(home + QString::fromLatin1(name)) &
                      (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                       QFileDevice::WriteOther),
                  QFileDevice::Permissions());
    }

    // The supervisor launched the fake daemon on the new credentials, and it came up.
    ASSERT_TRUE(
        VantorTest::spinUntil([&] { return model.daemonState().is(DaemonState::Kind::running); }, 20s))
        << ::testing::PrintToString(model.daemonState());
    EXPECT_TRUE(model.daemonControl().daemonOwned());
    EXPECT_FALSE(model.hasErrorMessage()) << model.errorMessage().value_or(QString()).toStdString();
    const std::vector<qint64> pids = DaemonTest::loggedPids(home + QStringLiteral("/logs/vantor-daemon.log"));
    ASSERT_FALSE(pids.empty());
    // The fake daemon writes its pid to the log; the last one logged is the process that must be
    // alive now and gone after the quit.
    EXPECT_TRUE(DaemonTest::isAlive(pids.back()));

    // The sleep monitor reads the daemon's two sessions and holds the lock.
    ASSERT_TRUE(VantorTest::spinUntil([&] { return model.activeSessionCount() == 2; }, 10s));
    EXPECT_TRUE(model.daemonControl().isSleepMonitorRunning());
    // Waited for separately, since the session count can be reported before the lock has been
    // taken.
    EXPECT_TRUE(VantorTest::spinUntil([&] { return sleepShared->creates >= 1; }, 5s));
    EXPECT_TRUE(model.recentActivity()
                    .join(QLatin1Char('\n'))
                    .contains(QStringLiteral("手机绑定成功，后台服务已连接")));

    // Quit: the daemon is ended within the time limit and the lock released with it.
    bool completed = false;
    model.stopForApplicationTermination(5s, [&] { completed = true; });
    ASSERT_TRUE(VantorTest::spinUntil([&] { return completed; }, 10s));
    // The process and the monitor are polled after the completion call, so the test does not
    // depend on both having ended at that very moment.
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !DaemonTest::isAlive(pids.back()); }, 5s));
    EXPECT_TRUE(VantorTest::spinUntil([&] { return !model.daemonControl().isSleepMonitorRunning(); }, 5s));
    EXPECT_GE(sleepShared->releases, 1);
}
