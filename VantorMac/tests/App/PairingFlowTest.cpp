// The pairing window: retries, expiry, cancellation and regeneration, the end of a window, and its texts.

#include "ModelTestSupport.h"

using namespace ModelTest;
using namespace std::chrono_literals;

namespace {

// Drives a pairing window from opening to its end, with the server's replies scripted in advance
// and time moved by hand. Each test queues begin and poll steps on the fake client, starts
// pairing, and lets settle() and advance() run the pending work. The replies have to be queued
// before that work runs, because the first poll already happens while the window opens. The checks
// then read the model: its banner, code, countdown, activity log and credentials, and whether the
// request's key pair is gone.
std::exception_ptr httpError(int status) {
    return std::make_exception_ptr(TerminalPairingError(TerminalPairingError::http, status));
}

// The detail string appears in no expected text, which shows that the banner is chosen by the
// network error code and not by the reply's own wording.
std::exception_ptr transportError(QNetworkReply::NetworkError error) {
    return std::make_exception_ptr(PairingTransportError(error, QStringLiteral("Connection refused")));
}

} // namespace

class PairingFlowTest : public ModelFixture {
protected:
    // Opens a window whose code ABC123 is valid for 600 seconds from the test's wall clock origin.
    // Poll steps must be queued before the call, since settle() already runs the first poll; a
    // final reply there means the window is closed by the time this returns.
    VantorModel& openWindow() {
        auto& m = make();
        pairingClient->beginSteps.push_back(
            FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
        m.startPairing();
        settle();
        return m;
    }
};

TEST(PairingMessagesTest, EveryFailureHasItsText) {
    // The kind of failure is looked at before the status: codeUnavailable carries a 404 yet keeps
    // its own text, while a plain http 503 puts its number in the message and 429 has a text of
    // its own.
    const struct {
        std::exception_ptr error;
        std::optional<QString> text;
    } cases[] = {
        {httpError(429), QStringLiteral("操作太频繁，请等一分钟后再点“允许新设备绑定”。")},
        {httpError(503), QStringLiteral("服务请求失败（503），请稍后重试。")},
        {std::make_exception_ptr(TerminalPairingError(TerminalPairingError::codeUnavailable, 404)),
         QStringLiteral("连接码暂不可用，请扫码。")},
        {std::make_exception_ptr(TerminalPairingError(TerminalPairingError::invalidServerURL)),
         QStringLiteral("服务地址无效，请重新打开 Vantor。")},
        {std::make_exception_ptr(TerminalPairingError(TerminalPairingError::invalidResponse)),
         QStringLiteral("服务返回异常，请稍后重试。")},
        {std::make_exception_ptr(TerminalPairingError(TerminalPairingError::decryptionFailed)),
         QStringLiteral("绑定响应解密失败，请重新生成配对码。")},
        {transportError(QNetworkReply::ConnectionRefusedError),
         QStringLiteral("连接服务失败：未能连接服务器。")},
        {std::make_exception_ptr(PairingPersistenceError()),
         QStringLiteral(
             "连接服务失败：Mac credentials changed while pairing completed. Existing pairing was kept.")},
        // A cancelled request gets no banner at all, not an empty one.
        {transportError(QNetworkReply::OperationCanceledError), std::nullopt},
        {std::make_exception_ptr(KivoKit::CancelledError()), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VantorModel::userMessage(c.error), c.text)
            << c.text.value_or(QStringLiteral("<none>")).toStdString();
}

TEST_F(PairingFlowTest, RequestWhileBoundAsksFirst) {
    // The credentials are written before the model is made, so it starts out bound and
    // requestPairing() raises the replacement question instead of opening a window.
    writeLegacyCredentials();
    auto& m = make();
    m.requestPairing();
    EXPECT_TRUE(m.isAccountReplacementPending());
    EXPECT_FALSE(m.isPairing());
}

TEST_F(PairingFlowTest, OpeningShowsQrAndCodeAndCountsDown) {
    auto& m = openWindow();
    EXPECT_TRUE(m.isPairing());
    EXPECT_EQ(m.formattedCode(), QStringLiteral("ABC 123"));
    ASSERT_TRUE(m.pairingURL().has_value());
    EXPECT_TRUE(m.pairingURL()->startsWith(QStringLiteral("kivo://terminal?")));
    EXPECT_EQ(m.pairingURL()->size(), 16 + 43);
    EXPECT_FALSE(m.qrImage().isNull());
    EXPECT_TRUE(m.pairing().hasRequestKeyPair());
    EXPECT_EQ(m.secondsRemaining(), 600);
    EXPECT_TRUE(m.recentActivity().first().endsWith(QStringLiteral("已开启 10 分钟配对窗口")));

    advance(1300ms);
    EXPECT_EQ(m.secondsRemaining(), 599);
    advance(9000ms);
    // One tick a second; each tick wakes at the first clock step past its deadline, so ticks may lag a step.
    EXPECT_GE(m.secondsRemaining(), 589);
    // After 1.3 s and 9 s, 10.3 s have passed and 589.7 s are left, so both 589 and 590 are
    // accepted.
    EXPECT_LE(m.secondsRemaining(), 590);
    const QUuid session = m.pairing().pairingSession();
    m.startPairing(); // already open: nothing changes
    EXPECT_EQ(m.pairing().pairingSession(), session);
    EXPECT_EQ(pairingClient->beginCalls, 1);
}

TEST_F(PairingFlowTest, PollRetries) {
    const struct {
        const char* name;
        std::vector<FakePairingClient::PollStep> replies;
        std::chrono::milliseconds stillOpenAt; // the window is still open this long after the start
        // Counted from the same start as stillOpenAt. Together they bracket the end of the window:
        // two 503 replies put the authorization between 2.9 s and 3.1 s, and three failures close
        // it between 5.9 s and 6.1 s.
        std::chrono::milliseconds decidedAt;
        int polls;
        std::optional<QString> error; // none: authorized
        bool closed;
    } cases[] = {
        {"503 twice then authorized",
         {httpError(503), httpError(503), FakePairingClient::authorized()},
         2900ms,
         3100ms,
         3,
         std::nullopt,
         true},
        {"500 three times",
         {httpError(500), httpError(500), httpError(500)},
         5900ms,
         6100ms,
         3,
         QStringLiteral("服务请求失败（500），请稍后重试。"),
         true},
        {"network errors",
         {transportError(QNetworkReply::ConnectionRefusedError),
          transportError(QNetworkReply::RemoteHostClosedError),
          transportError(QNetworkReply::ConnectionRefusedError)},
         5900ms,
         6100ms,
         3,
         QStringLiteral("连接服务失败：未能连接服务器。"),
         true},
        {"429 is not retried",
         {httpError(429)},
         0ms,
         100ms,
         1,
         QStringLiteral("操作太频繁，请等一分钟后再点“允许新设备绑定”。"),
         true},
        {"404 is not retried",
         {httpError(404)},
         0ms,
         100ms,
         1,
         QStringLiteral("服务请求失败（404），请稍后重试。"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with credentials on disk, while the failing cases expect none, so
        // every round has to start unbound.
        QFile::remove(accessKey());
        // A fresh client sets the call counters back to zero, so c.polls counts one case alone. It
        // must be in place before openWindow(), which queues its grant on the current client.
        pairingClient = std::make_shared<FakePairingClient>();
        pairingClient->pollSteps.assign(c.replies.begin(), c.replies.end());
        starts.clear();
        auto& m = openWindow();
        // Zero marks the replies that are not retried: the window is already closed when
        // openWindow() returns, so there is no open state to check.
        if (c.stillOpenAt.count() > 0) {
            advance(c.stillOpenAt);
            EXPECT_TRUE(m.isPairing());
            EXPECT_FALSE(m.hasErrorMessage());
        }
        // Only the remainder is added, so 2900 ms and then 200 ms reach the 3100 ms of the first
        // case.
        advance(c.decidedAt - c.stillOpenAt);
        EXPECT_EQ(pairingClient->pollCalls, c.polls);
        EXPECT_EQ(m.isPairing(), !c.closed);
        EXPECT_EQ(m.errorMessage(), c.error);
        // Credentials exist exactly when no error is expected; a failed pairing must leave nothing
        // stored.
        EXPECT_EQ(m.credentialsExist(), !c.error.has_value());
        EXPECT_FALSE(m.pairing().hasRequestKeyPair());
    }
}

TEST_F(PairingFlowTest, CancelledTransportErrorLeavesNoBanner) {
    pairingClient->pollSteps.push_back(transportError(QNetworkReply::OperationCanceledError));
    auto& m = openWindow();
    EXPECT_FALSE(m.isPairing());
    EXPECT_FALSE(m.errorMessageValue().isValid());
    EXPECT_FALSE(m.pairing().isPairingClockRunning());
    EXPECT_FALSE(m.pairing().hasRequestKeyPair());
}

TEST_F(PairingFlowTest, WindowWithoutCodeExpiresAfterTenMinutes) {
    auto& m = make();
    // This failure costs only the code. The window stays open with its QR image and no banner, and
    // runs for its own ten minutes, as no grant supplies an expiry.
    pairingClient->beginSteps.push_back(
        std::make_exception_ptr(TerminalPairingError(TerminalPairingError::codeUnavailable, 404)));
    m.startPairing();
    settle();
    EXPECT_TRUE(m.codeUnavailable());
    EXPECT_FALSE(m.hasErrorMessage());
    EXPECT_FALSE(m.qrImage().isNull());
    // Jumps the clock in one go to just short of the end. The smaller steps then find the edge:
    // 599.9 s is still open, 601.1 s is closed.
    clock.advance(599s);
    settle();
    advance(900ms);
    EXPECT_TRUE(m.isPairing());
    advance(1200ms);
    EXPECT_FALSE(m.isPairing());
    EXPECT_EQ(m.errorMessage(), QStringLiteral("配对窗口已过期，请重新生成。"));
    // An expired window is logged with the same entry as a cancelled one; only the banner tells
    // that it ran out.
    EXPECT_TRUE(m.recentActivity().first().endsWith(QStringLiteral("已取消配对窗口")));
    EXPECT_EQ(m.secondsRemaining(), 0);
    EXPECT_FALSE(m.pairing().hasRequestKeyPair());
}

TEST_F(PairingFlowTest, GrantThatAlreadyExpiredClosesAtTheFirstPendingReply) {
    auto& m = make();
    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(-5)));
    m.startPairing();
    settle();
    // The grant ended five seconds before the origin, and the countdown shows 0 rather than a
    // negative number.
    EXPECT_EQ(m.secondsRemaining(), 0);
    EXPECT_FALSE(m.pairing().isPairingClockRunning());
    EXPECT_FALSE(m.isPairing());
    EXPECT_EQ(m.errorMessage(), QStringLiteral("配对窗口已过期，请重新生成。"));
    // The window still polls once, since the expiry takes effect when that reply leaves the
    // pairing pending, and it does not poll again.
    EXPECT_EQ(pairingClient->pollCalls, 1);
}

TEST_F(PairingFlowTest, CancelWhilePollingEndsSilentlyAndWipesTheKey) {
    pairingClient->pollSteps.push_back(FakePairingClient::Hang{});
    auto& m = openWindow();
    // Makes sure that a request is really in flight, or the cancellation below would prove nothing
    // about polling.
    ASSERT_EQ(pairingClient->pollCalls, 1);
    m.cancelPairing();
    settle();
    // Leaves time for a retry or a late banner to turn up; the poll count must stay at one.
    advance(5s);
    EXPECT_FALSE(m.isPairing());
    EXPECT_FALSE(m.hasErrorMessage());
    EXPECT_FALSE(m.pairingCode().has_value());
    EXPECT_FALSE(m.pairing().hasRequestKeyPair());
    EXPECT_EQ(pairingClient->pollCalls, 1);
}

TEST_F(PairingFlowTest, RegenerateKeepsTheOldLoopOutOfTheModel) {
    auto& m = make();
    pairingClient->beginSteps.push_back(FakePairingClient::Hang{}); // the old window's code never comes
    m.startPairing();
    settle();
    const QUuid first = m.pairing().pairingSession();
    const auto firstURL = m.pairingURL();

    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("XYZ789"), wallOrigin.addSecs(600)));
    m.cancelPairing();
    // There is no settle() between cancelling and starting, so the new window opens before the old
    // window's pending work has had a turn to wind up.
    m.startPairing();
    settle();
    // Gives the old loop time to do harm: had it still reached the model, it could have closed the
    // new window, raised a banner or wiped the new key pair.
    advance(3s);
    EXPECT_NE(m.pairing().pairingSession(), first);
    EXPECT_NE(m.pairingURL(), firstURL);
    ASSERT_EQ(pairingClient->requestIDs.size(), 2u);
    EXPECT_NE(pairingClient->requestIDs[0], pairingClient->requestIDs[1]);
    EXPECT_TRUE(m.isPairing());
    EXPECT_EQ(m.pairingCode(), QStringLiteral("XYZ789"));
    EXPECT_FALSE(m.hasErrorMessage());
    EXPECT_TRUE(m.pairing().hasRequestKeyPair());
}

TEST_F(PairingFlowTest, AuthorizedWindowBindsAndStartsTheDaemon) {
    const struct {
        const char* name;
        bool startResult;
        std::exception_ptr startError;
        std::optional<QString> error;
    } cases[] = {
        {"launched", true, nullptr, std::nullopt},
        {"nothing launched", false, nullptr, QStringLiteral("绑定成功，但无法确认后台服务已连接。")},
        {"launch failed", false, std::make_exception_ptr(DaemonLaunchError(QStringLiteral("no such file"))),
         QStringLiteral("绑定成功，但后台服务启动失败：no such file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(accessKey());
        pairingClient = std::make_shared<FakePairingClient>();
        pairingClient->pollSteps.push_back(FakePairingClient::authorized());
        loginItems->setCalls.clear();
        // A start that reports false and one that throws give different banners, but in both the
        // binding stands and the credentials stay.
        startResult = c.startResult;
        startError = c.startError;
        pairingClient->beginSteps.push_back(
            FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
        auto& m = make();
        // Cleared after make(), so that only starts caused by the pairing are counted.
        starts.clear();
        // From the second case on, the once-only registration has happened: a first binding still registers.
        m.startPairing();
        settle();
        EXPECT_FALSE(m.isPairing());
        EXPECT_TRUE(m.credentialsExist());
        EXPECT_FALSE(m.pairingCode().has_value());
        EXPECT_TRUE(m.qrImage().isNull());
        EXPECT_FALSE(m.pairing().hasRequestKeyPair());
        EXPECT_EQ(m.errorMessage(), c.error);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_TRUE(starts[0].replaceExistingDaemon);
        EXPECT_EQ(loginItems->setCalls, std::vector<bool>{true});
        if (!c.error) {
            EXPECT_TRUE(m.recentActivity().first().endsWith(QStringLiteral("手机绑定成功，后台服务已连接")));
        }
    }
}

TEST_F(PairingFlowTest, ReplacementPairingKeepsTheOnceOnlyRegistrationRule) {
    writeLegacyCredentials();
    options().defaults =
        std::make_shared<QSettings>(temp.filePath(QStringLiteral("d.ini")), QSettings::IniFormat);
    options().defaults->setValue(QStringLiteral("loginItemAutoRegistered"), true);
    // The login item is off and the flag says it was registered once already. Pairing again over
    // existing credentials must leave it off, unlike a first binding, which registers regardless
    // of the flag.
    loginItems->current = LoginItemStatus::disabled();
    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
    pairingClient->pollSteps.push_back(FakePairingClient::authorized());
    auto& m = make();
    m.requestPairing();
    ASSERT_TRUE(m.isAccountReplacementPending());
    // Stands in for the user's answer to the replacement question, after which the window is
    // opened directly.
    m.setAccountReplacementPending(false);
    m.startPairing();
    settle();
    EXPECT_TRUE(m.credentialsExist());
    EXPECT_TRUE(loginItems->setCalls.empty());
}

TEST_F(PairingFlowTest, CopyCode) {
    auto& m = make();
    m.copyCode();
    EXPECT_FALSE(m.copied());
    EXPECT_TRUE(pasteboard.isEmpty());

    pairingClient->beginSteps.push_back(
        FakePairingClient::grant(QStringLiteral("ABC123"), wallOrigin.addSecs(600)));
    // The hanging poll keeps the window open, so the code stays available to copy for the rest of
    // the test.
    pairingClient->pollSteps.push_back(FakePairingClient::Hang{});
    m.startPairing();
    settle();
    m.copyCode();
    EXPECT_EQ(pasteboard, QStringLiteral("ABC123"));
    EXPECT_TRUE(m.copied());
    advance(1400ms);
    EXPECT_TRUE(m.copied());
    // The copied mark lasts until somewhere between 1.4 s and 1.6 s after the copy.
    advance(200ms);
    EXPECT_FALSE(m.copied());

    // A refused pasteboard must not show the copied mark; the banner asks the user to write the
    // code down instead.
    pasteboardAccepts = false;
    m.copyCode();
    EXPECT_FALSE(m.copied());
    EXPECT_EQ(m.errorMessage(), QStringLiteral("复制连接码失败，请手动抄写。"));
}
