/*
 * Checks how the panel turns application state into what it shows: status texts, tints, rows, menu
 * entries, button flags and line breaks. The functions are called directly with plain values and
 * their results compared, with no window involved. Most tests are tables: a local struct holds the
 * inputs and expected outputs, and one loop runs the rows. Checks inside the loops use EXPECT, so
 * a failing row does not hide the rows after it. The tests share only a constant list and two
 * helpers, so they may run in any order. Expected wording is spelled out in full, so changing a
 * displayed text means changing it here too.
 */
#include "VantorMac/UI/PanelLogic.h"

#include "VantorMac/State/SemanticVersion.h"

#include <QMetaEnum>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <optional>

using namespace VantorMac;
using namespace VantorMac::PanelLogic;

namespace {

// Written out by hand, so a kind added to the enumeration is not covered by the menu test until it
// is added here. The service row table and the list of names near the end need the same addition.
const QList<DaemonState::Kind> kAllDaemonStates{DaemonState::Kind::running,      DaemonState::Kind::external,
                                                DaemonState::Kind::restarting,   DaemonState::Kind::failed,
                                                DaemonState::Kind::stopped,      DaemonState::Kind::starting,
                                                DaemonState::Kind::disconnected, DaemonState::Kind::stopping};

// Each flag prints as one digit in the order the caller passes it, so (true, false, true) becomes
// "101". The order differs between callers: the branch test puts setup first, the dot test puts
// pairing first.
std::string describe(bool a, bool b, bool c) {
    return std::to_string(a) + std::to_string(b) + std::to_string(c);
}

// The text as laid out, with "|" wherever a line may break (the joiners themselves are not shown).
QString lineBreaksOf(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    QString marked;
    qsizetype from = 0;
    // The end of the text is reported as a boundary as well; stopping before text.size() keeps a
    // "|" from being added after the last character.
    for (qsizetype at = finder.toNextBoundary(); at != -1 && at < text.size(); at = finder.toNextBoundary()) {
        // Line mode can report boundaries for other reasons too, so only those marked as a break
        // opportunity get a bar.
        if (finder.boundaryReasons() & QTextBoundaryFinder::BreakOpportunity) {
            // A break after a blank leaves the blank on the left piece: with from at 0 and the
            // boundary at 3, "还差 2" yields "还差 |" and the next piece starts at the digit.
            marked += text.mid(from, at - from) + QLatin1Char('|');
            from = at;
        }
    }
    marked += text.mid(from);
    // Cleaning up has to come last. U+2060 and U+00A0 are what hold a line together, so removing
    // them before the finder runs would bring back the very breaks the test expects to be gone.
    // Afterwards the no-break blank becomes a plain one, and expected strings can be typed
    // normally.
    return marked.remove(QChar(0x2060)).replace(QChar(0x00A0), QLatin1Char(' '));
}

} // namespace

TEST(PanelLogic, StatusBranchPrecedenceIsSetupPairingPairedUnpaired) {
    // Every combination of the three flags: setup wins over an open pairing window, pairing over credentials.
    for (int bits = 0; bits < 8; ++bits) {
        // Bit 0 is setup, bit 1 pairing, bit 2 credentials. Odd values therefore expect setup, 2
        // and 6 expect pairing, 4 expects paired and 0 expects unpaired. For 6, both pairing and
        // credentials are set and pairing has to win.
        const bool needsSetup = bits & 1;
        const bool isPairing = bits & 2;
        const bool credentials = bits & 4;
        const StatusBranch expected = needsSetup    ? StatusBranch::setup
                                      : isPairing   ? StatusBranch::pairing
                                      : credentials ? StatusBranch::paired
                                                    : StatusBranch::unpaired;
        EXPECT_EQ(statusBranch(needsSetup, isPairing, credentials), expected)
            << describe(needsSetup, isPairing, credentials);
    }
}

// Only emptiness decides, without trimming: a single blank counts as a message and is returned
// unchanged, while a null string gives way to the fallback in the second argument.
TEST(PanelLogic, HeaderStatusLinePrefersAnyNonEmptyStatusMessage) {
    EXPECT_EQ(headerStatusLine(QString(), QStringLiteral("尚未绑定手机")), QStringLiteral("尚未绑定手机"));
    EXPECT_EQ(headerStatusLine(QStringLiteral(" "), QStringLiteral("尚未绑定手机")), QStringLiteral(" "));
    EXPECT_EQ(headerStatusLine(QStringLiteral("正在安装 kivo…"), QStringLiteral("x")),
              QStringLiteral("正在安装 kivo…"));
}

// The dot ranks the flags differently from statusBranch: with pairing and setup both set, the
// branch is setup but the dot is blue. The arguments are also in another order here, pairing
// before setup, and since both are bool the compiler would not notice a swap.
TEST(PanelLogic, StatusDotColour) {
    struct Case {
        bool pairing, setup, credentials;
        DaemonState::Kind daemon;
        Tint expected;
    };
    // The daemon decides the colour only in the rows with credentials and neither other flag.
    // Running without credentials stays grey (secondary). Starting is orange here, although the
    // service row shows the same state in secondary.
    const Case cases[] = {
        {true, true, false, DaemonState::Kind::stopped,
         Tint::blue}, // pairing wins even with components missing
        {true, false, true, DaemonState::Kind::running, Tint::blue},
        {false, true, true, DaemonState::Kind::running, Tint::orange},
        {false, false, false, DaemonState::Kind::running, Tint::secondary},
        {false, false, true, DaemonState::Kind::running, Tint::green},
        {false, false, true, DaemonState::Kind::external, Tint::green},
        {false, false, true, DaemonState::Kind::starting, Tint::orange},
        {false, false, true, DaemonState::Kind::stopped, Tint::orange},
        {false, false, true, DaemonState::Kind::disconnected, Tint::orange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusColor(c.pairing, c.setup, c.credentials, c.daemon), c.expected)
            << describe(c.pairing, c.setup, c.credentials) << " daemon " << int(c.daemon);
    }
}

TEST(PanelLogic, ServiceRowForEveryDaemonStateWithAndWithoutCredentials) {
    struct Expected {
        DaemonState::Kind daemon;
        const char* text;
        Tint tint;
    };
    // One row for each of the eight kinds. Green stands for a working daemon, whoever runs it;
    // secondary for the passing states restarting, starting and stopping; orange for failed,
    // stopped and disconnected.
    const Expected table[] = {
        {DaemonState::Kind::running, "正常", Tint::green},
        {DaemonState::Kind::external, "外部 daemon · 正常", Tint::green},
        {DaemonState::Kind::restarting, "恢复中", Tint::secondary},
        {DaemonState::Kind::failed, "异常", Tint::orange},
        {DaemonState::Kind::stopped, "已停止", Tint::orange},
        {DaemonState::Kind::starting, "启动中", Tint::secondary},
        {DaemonState::Kind::disconnected, "服务未连接", Tint::orange},
        {DaemonState::Kind::stopping, "停止中", Tint::secondary},
    };
    for (const Expected& e : table) {
        // Every kind is run twice, with and without credentials. The symbol and label are checked
        // inside the loop because they must stay the same whatever the daemon does.
        const StatusRow paired = serviceRow(true, e.daemon);
        EXPECT_EQ(paired.value, QString::fromUtf8(e.text)) << int(e.daemon);
        EXPECT_EQ(paired.tint, e.tint) << int(e.daemon);
        EXPECT_EQ(paired.symbol, QStringLiteral("cloud"));
        EXPECT_EQ(paired.label, QStringLiteral("服务"));

        // Without credentials the daemon state does not matter.
        const StatusRow unpaired = serviceRow(false, e.daemon);
        EXPECT_EQ(unpaired.value, QStringLiteral("待绑定"));
        EXPECT_EQ(unpaired.tint, Tint::secondary);
    }
}

TEST(PanelLogic, ComponentRowsValuesAndTints) {
    struct Expected {
        InstallationState::Kind state;
        const char* value;
        Tint tint;
    };
    // One table serves both agents, because value and tint depend on the installation state alone;
    // the rows differ in label and symbol, checked after the loop. Checking is orange here, not
    // secondary like the passing states of the service row.
    const Expected table[] = {
        {InstallationState::Kind::available, "可用", Tint::green},
        {InstallationState::Kind::upgradeRequired, "需要升级", Tint::orange},
        {InstallationState::Kind::checking, "检查中", Tint::orange},
        {InstallationState::Kind::missing, "未安装", Tint::orange},
        {InstallationState::Kind::loginMissing, "请在 Mac 登录", Tint::orange},
    };
    for (const Expected& e : table) {
        const StatusRow codex = codexRow(e.state);
        const StatusRow claude = claudeRow(e.state);
        EXPECT_EQ(codex.value, QString::fromUtf8(e.value));
        EXPECT_EQ(codex.tint, e.tint);
        EXPECT_EQ(claude.value, QString::fromUtf8(e.value));
        EXPECT_EQ(claude.tint, e.tint);
    }
    EXPECT_EQ(codexRow(InstallationState::Kind::available).symbol, QStringLiteral("terminal"));
    EXPECT_EQ(claudeRow(InstallationState::Kind::available).symbol, QStringLiteral("sparkles"));
    EXPECT_EQ(claudeRow(InstallationState::Kind::available).label, QStringLiteral("Claude Code"));
}

TEST(PanelLogic, TaskRowUnknownZeroAndCounts) {
    struct Case {
        std::optional<int> count;
        const char* value;
        Tint tint;
    };
    // No value means the count is not known yet, which must read differently from a known zero
    // although both are secondary. A negative count is shown as idle, so -3 gives the same row as
    // 0. Only positive counts are indigo and carry the number.
    const Case cases[] = {
        {std::nullopt, "检测中", Tint::secondary},
        {0, "空闲", Tint::secondary},
        {-3, "空闲", Tint::secondary},
        {1, "1 个任务", Tint::indigo},
        {12, "12 个任务", Tint::indigo},
    };
    for (const Case& c : cases) {
        const StatusRow row = taskRow(c.count);
        EXPECT_EQ(row.value, QString::fromUtf8(c.value));
        EXPECT_EQ(row.tint, c.tint);
        EXPECT_EQ(row.label, QStringLiteral("正在运行"));
    }
}

TEST(PanelLogic, SleepRowShowsTheSwitchState) {
    EXPECT_EQ(sleepRow(true).value, QStringLiteral("开启"));
    EXPECT_EQ(sleepRow(false).value, QStringLiteral("关闭"));
    EXPECT_EQ(sleepRow(true).tint, Tint::secondary);
    EXPECT_EQ(sleepRow(false).label, QStringLiteral("运行任务时防止睡眠"));
}

// The kind of the detail tells which of its other fields matter: url for a link, loginCommand for
// a login button. The loop therefore checks those two fields only for their own kind.
TEST(PanelLogic, WizardDetailForEveryInstallationState) {
    const QString guide = QStringLiteral("https://example.invalid/guide");
    struct Case {
        InstallationState state;
        QString guide;
        QString login;
        WizardDetailKind kind;
        const char* text;
        Tint tint;
    };
    // When available, the first semantic version is picked out, so "codex-cli 0.46.0 (build 7)"
    // shows 0.46.0; text without one, like "nightly", is shown whole. When an upgrade is required
    // the raw text stays, as in "kivo v1.2.3". A guide turns missing from text into a link, and a
    // login command turns loginMissing from nothing into a button. The required 1.2.5 is a literal
    // here and in the environment check test, so raising it means editing both.
    const Case cases[] = {
        {InstallationState::available({}), {}, {}, WizardDetailKind::text, "已安装", Tint::secondary},
        {InstallationState::available(QStringLiteral("codex-cli 0.46.0 (build 7)")),
         {},
         {},
         WizardDetailKind::text,
         "已安装 0.46.0",
         Tint::secondary},
        {InstallationState::available(QStringLiteral("nightly")),
         {},
         {},
         WizardDetailKind::text,
         "已安装 nightly",
         Tint::secondary},
        {InstallationState::upgradeRequired(QStringLiteral("kivo v1.2.3")),
         {},
         {},
         WizardDetailKind::text,
         "当前 kivo v1.2.3，需要 1.2.5",
         Tint::orange},
        {InstallationState::upgradeRequired({}),
         {},
         {},
         WizardDetailKind::text,
         "当前 未知，需要 1.2.5",
         Tint::orange},
        {InstallationState::missing(),
         guide,
         {},
         WizardDetailKind::link,
         "未找到 · 点击查看安装方法",
         Tint::orange},
        {InstallationState::missing(),
         {},
         {},
         WizardDetailKind::text,
         "未找到 · 点下方按钮安装",
         Tint::orange},
        {InstallationState::loginMissing(),
         {},
         QStringLiteral("codex login"),
         WizardDetailKind::loginButton,
         "已安装 · 还没登录，点击登录",
         Tint::orange},
        {InstallationState::loginMissing(), {}, {}, WizardDetailKind::none, "", Tint::orange},
    };
    for (const Case& c : cases) {
        const WizardDetail detail = wizardDetail(c.state, c.guide, c.login);
        EXPECT_EQ(detail.kind, c.kind) << c.text;
        EXPECT_EQ(detail.text, QString::fromUtf8(c.text));
        // With kind none the expected text is still compared and must be empty, but the tint in
        // that row is only a filler for the struct and is not checked.
        if (c.kind != WizardDetailKind::none) {
            EXPECT_EQ(detail.tint, c.tint) << c.text;
        }
        if (c.kind == WizardDetailKind::link) {
            EXPECT_EQ(detail.url, guide);
        }
        if (c.kind == WizardDetailKind::loginButton) {
            EXPECT_EQ(detail.loginCommand, QStringLiteral("codex login"));
        }
    }
}

TEST(PanelLogic, WizardRowsCarryGuidesAndLoginCommandsOnlyForTheAgents) {
    const QList<WizardRowItem> rows = wizardRows();
    // Must be an ASSERT: the loop uses the same index for titles, and the checks after it read
    // rows 1 and 2, so a list of another length has to end the test here.
    ASSERT_EQ(rows.size(), 5);
    const QStringList titles{QStringLiteral("后台服务 kivo"), QStringLiteral("Codex"),
                             QStringLiteral("Claude Code"), QStringLiteral("Git"),
                             QStringLiteral("Xcode 命令行工具")};
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].title, titles[i]);
        const bool agent = i == 1 || i == 2;
        // Comparing with the flag checks both directions: rows 1 and 2 must have a guide and a
        // login command, and rows 0, 3 and 4 must have neither. Row order matters, because the
        // agents are known only by position.
        EXPECT_EQ(!rows[i].guideUrl.isEmpty(), agent) << i;
        EXPECT_EQ(!rows[i].loginCommand.isEmpty(), agent) << i;
        EXPECT_TRUE(rows[i].guideUrl.isEmpty() || rows[i].guideUrl.startsWith(QStringLiteral("https://")));
    }
    EXPECT_EQ(rows[1].loginCommand, QStringLiteral("codex login"));
    EXPECT_EQ(rows[2].loginCommand, QStringLiteral("claude auth login"));
}

// A version needs three numeric parts, so "1.2" gives no value. The first match wins and comes
// back without its surroundings: "v10.0.12-beta and 1.2.3" loses the "v" and the "-beta" and
// yields 10.0.12. Parts may have more than one digit.
TEST(PanelLogic, FirstSemanticVersion) {
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("git version 2.39.5")), QStringLiteral("2.39.5"));
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("v10.0.12-beta and 1.2.3")), QStringLiteral("10.0.12"));
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("1.2")), std::nullopt);
    EXPECT_EQ(firstSemanticVersion(QString()), std::nullopt);
}

TEST(PanelLogic, EnvironmentCheckDetailForEveryInstallationState) {
    struct Case {
        InstallationState state;
        const char* text;
        bool attention;
    };
    // Compare with the wizard, which cuts "git version 2.39.5" down to the number. The wording for
    // checking also differs from the component rows, "检测中" against "检查中", so the two texts cannot
    // be shared. Of these states only available does not call for attention.
    const Case cases[] = {
        {InstallationState::available({}), "已安装", false},
        // The raw version text, not the extracted one.
        {InstallationState::available(QStringLiteral("git version 2.39.5")), "已安装 git version 2.39.5",
         false},
        {InstallationState::upgradeRequired(QStringLiteral("1.2.3")), "当前 1.2.3，需要 1.2.5", true},
        {InstallationState::upgradeRequired({}), "当前 未知，需要 1.2.5", true},
        {InstallationState::checking(), "检测中", true},
        {InstallationState::missing(), "未找到", true},
        {InstallationState::loginMissing(), "已安装，但未登录", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setupDetail(c.state), QString::fromUtf8(c.text));
        EXPECT_EQ(callsForAttention(c.state.kind()), c.attention) << c.text;
    }
    EXPECT_EQ(kivoInstallTitle(), QStringLiteral("安装 kivo 1.2.5"));
}

TEST(PanelLogic, EnvironmentCheckButtons) {
    const auto A = InstallationState::Kind::available;
    const auto M = InstallationState::Kind::missing;
    const auto L = InstallationState::Kind::loginMissing;
    const auto C = InstallationState::Kind::checking;
    const auto U = InstallationState::Kind::upgradeRequired;
    struct Case {
        InstallationState::Kind kivo, clt, codex, claude;
        bool working;
        bool kivoEnabled, cltShown, cltEnabled, codexLogin, claudeLogin;
    };
    // The install button is enabled for any kivo state here but available, even while still
    // checking, unless work is in progress. The command line tools button is shown only when they
    // are missing, while its enabled flag just follows not working, so it is true even in rows
    // where the button is hidden. A login is offered for loginMissing alone, whether or not work
    // is in progress.
    const Case cases[] = {
        {A, A, A, A, false, false, false, true, false, false}, // all ready: kivo button shown but disabled
        {C, C, C, C, false, true, false, true, false, false},  // before the first snapshot
        {U, M, L, A, false, true, true, true, true, false},
        {M, M, L, L, true, false, true, false, true, true},   // busy: dark buttons disabled, logins stay
        {A, A, M, L, false, false, false, true, false, true}, // a missing agent offers no login
    };
    for (const Case& c : cases) {
        // The four states have the same type, so swapping two arguments would still compile. The
        // rows where codex and claude differ are the ones that would reveal a mix-up of the
        // agents.
        const SetupButtons b = setupButtons(c.kivo, c.clt, c.codex, c.claude, c.working);
        EXPECT_EQ(b.kivoInstallEnabled, c.kivoEnabled);
        EXPECT_EQ(b.commandLineToolsShown, c.cltShown);
        EXPECT_EQ(b.commandLineToolsEnabled, c.cltEnabled);
        EXPECT_EQ(b.codexLoginShown, c.codexLogin);
        EXPECT_EQ(b.claudeLoginShown, c.claudeLogin);
    }
}

TEST(PanelLogic, PermissionRowActionTable) {
    using S = PermissionState;
    using K = PermissionActionKind;
    struct Case {
        S state;
        bool required, supportsRequest, hasPage, inPlace;
        K kind;
        const char* text;
        bool dark;
    };
    // The rows fix an order of choice. Granted comes first, then turning on in place, which beats
    // an available settings page. Next, denied or unknown with request support asks for
    // authorization, page or not. Otherwise a page is opened if there is one, and failing that a
    // label remains. Optional is not requested even when that is supported. For unknown with a
    // page, required changes the text and makes the button dark: "去查看" against "无法检测".
    const Case cases[] = {
        {S::granted, true, true, true, true, K::grantedLabel, "已授权",
         false}, // granted wins over every flag
        {S::granted, false, false, false, false, K::grantedLabel, "已授权", false},
        {S::optional, true, true, true, false, K::openSettings, "可选", false},
        {S::denied, true, true, false, false, K::requestAuthorization, "请求授权", true},
        {S::unknown, false, true, true, false, K::requestAuthorization, "请求授权", true},
        {S::denied, true, false, true, false, K::openSettings, "去授权", true},
        {S::denied, false, false, true, false, K::openSettings, "去授权", true},
        {S::unknown, true, false, true, false, K::openSettings, "去查看", true},
        {S::unknown, false, false, true, false, K::openSettings, "无法检测", false},
        // Nothing to open: the state, not a button that does nothing.
        {S::denied, false, false, false, false, K::stateLabel, "未授权", false},
        {S::unknown, true, false, false, false, K::stateLabel, "无法检测", false},
        {S::optional, false, false, false, false, K::stateLabel, "可选", false},
        // Granted in place (start at login): the Part's words, and the app does it.
        {S::denied, true, false, false, true, K::turnOnInPlace, "去授权", true},
        {S::denied, true, false, true, true, K::turnOnInPlace, "去授权", true},
    };
    for (const Case& c : cases) {
        const PermissionAction action =
            permissionAction(c.state, c.required, c.supportsRequest, c.hasPage, c.inPlace);
        EXPECT_EQ(action.kind, c.kind) << c.text;
        EXPECT_EQ(action.text, QString::fromUtf8(c.text));
        EXPECT_EQ(action.dark, c.dark) << c.text;
    }
    // A label's words: green when granted, orange when denied, grey otherwise.
    EXPECT_EQ(permissionAction(S::granted, true, false, false).tint, Tint::green);
    // Without request support and without a page this is the label case of the table, so the tint
    // colours plain words and not a button.
    EXPECT_EQ(permissionAction(S::denied, false, false, false).tint, Tint::orange);
    EXPECT_EQ(permissionAction(S::unknown, false, false, false).tint, Tint::secondary);
    EXPECT_TRUE(turnsOnInPlace(QStringLiteral("loginItem")));
    EXPECT_FALSE(turnsOnInPlace(QStringLiteral("notifications")));
}

TEST(PanelLogic, ReadinessRing) {
    struct Case {
        int granted, required;
        double progress;
        const char* count;
        const char* title;
        const char* subtitle;
    };
    // Progress is granted divided by required, 3 / 5 = 0.6, and the subtitle counts the remainder,
    // 5 - 3 = 2. A required count of 0 means the check has not finished: progress must then be 0.0
    // without a division, and the count text empty. That is a different case from 0 of 6, which
    // shows its numbers. Once nothing remains the subtitle loses its count.
    const Case cases[] = {
        {0, 0, 0.0, "", "远程就绪度 检测中", "正在检查这台 Mac 的授权状态…"}, // no "0/1" meanwhile
        {0, 6, 0.0, "0/6", "远程就绪度 0/6", "还差 6 项必需权限，完成后就可以放心出门了"},
        {3, 5, 0.6, "3/5", "远程就绪度 3/5", "还差 2 项必需权限，完成后就可以放心出门了"},
        {6, 6, 1.0, "6/6", "远程就绪度 6/6", "可以放心出门了"},
    };
    for (const Case& c : cases) {
        const Readiness r = readiness(c.granted, c.required);
        // Compares with a small tolerance, since 0.6 has no exact binary form.
        EXPECT_DOUBLE_EQ(r.progress, c.progress) << c.count;
        EXPECT_EQ(r.countText, QString::fromUtf8(c.count));
        EXPECT_EQ(r.title, QString::fromUtf8(c.title));
        EXPECT_EQ(r.subtitle, QString::fromUtf8(c.subtitle));
    }
}

TEST(PanelLogic, PermissionSymbolsAndSubitemStates) {
    EXPECT_EQ(permissionIcon(QStringLiteral("fullDiskAccess")), QStringLiteral("externaldrive"));
    EXPECT_EQ(permissionIcon(QStringLiteral("notifications")), QStringLiteral("bell"));
    // An identifier without an icon of its own, the empty one included, gets the general symbol,
    // so a new permission still shows something.
    EXPECT_EQ(permissionIcon(QStringLiteral("somethingNew")), QStringLiteral("switch.2"));
    EXPECT_EQ(permissionIcon(QString()), QStringLiteral("switch.2"));

    EXPECT_EQ(subitemStateText(PermissionState::denied), QStringLiteral("未授权"));
    EXPECT_EQ(subitemTint(PermissionState::denied), Tint::orange);
    EXPECT_EQ(subitemStateText(PermissionState::granted), QStringLiteral("已授权"));
    EXPECT_EQ(subitemTint(PermissionState::granted), Tint::green);
    EXPECT_EQ(subitemStateText(PermissionState::optional), QStringLiteral("可选"));
    EXPECT_EQ(subitemTint(PermissionState::optional), Tint::secondary);
    EXPECT_EQ(subitemStateText(PermissionState::unknown), QStringLiteral("无法检测"));
    EXPECT_EQ(subitemTint(PermissionState::unknown), Tint::secondary);
}

TEST(PanelLogic, MoreMenuEntriesByDaemonState) {
    using E = MenuEntry;
    for (const DaemonState::Kind daemon : kAllDaemonStates) {
        // The extra parentheses around the list are needed: the preprocessor does not treat braces
        // as grouping, so the comma inside would split the macro's arguments. Without credentials
        // the menu is the same for every daemon kind.
        EXPECT_EQ(moreMenuEntries(false, daemon), (QList<E>{E::permissions, E::setup})) << int(daemon);
        QList<E> expected{E::permissions, E::setup, E::separator, E::restartDaemon};
        // Stop is offered only for running and start for the six other kinds except external,
        // which gets neither. That makes 7 entries for running, separators included, and 6 for
        // external; the menu test of the panel relies on these two counts.
        if (daemon == DaemonState::Kind::running) {
            expected << E::stopDaemon;
        } else if (daemon != DaemonState::Kind::external) {
            expected << E::startDaemon;
        }
        expected << E::separator << E::unbind;
        // Lists compare by position, so the order of the entries and the places of the separators
        // are checked along with their presence.
        EXPECT_EQ(moreMenuEntries(true, daemon), expected) << int(daemon);
    }
    EXPECT_EQ(menuEntryTitle(E::stopDaemon), QStringLiteral("停止后台服务"));
    EXPECT_EQ(menuEntryTitle(E::startDaemon), QStringLiteral("启动后台服务"));
    EXPECT_EQ(menuEntryTitle(E::unbind), QStringLiteral("解除绑定…"));
}

TEST(PanelLogic, LoginItemButtonTexts) {
    struct Case {
        LoginItemStatus::Kind kind;
        const char* text;
        const char* accessibility;
        bool opensSettings;
    };
    // The spoken label is a text of its own and cannot be derived by replacing the dot: for
    // requiresApproval the visible text begins with "登录项", the spoken one still with "开机自动启动".
    // That state is also the only one whose button leads to System Settings.
    const Case cases[] = {
        {LoginItemStatus::Kind::enabled, "开机自动启动 · 已开启", "开机自动启动，已开启", false},
        {LoginItemStatus::Kind::disabled, "开机自动启动 · 已关闭", "开机自动启动，已关闭", false},
        {LoginItemStatus::Kind::requiresApproval, "登录项 · 需在系统设置允许",
         "开机自动启动，需在系统设置允许", true},
        {LoginItemStatus::Kind::unavailable, "开机自动启动 · 受限", "开机自动启动，受限", false},
    };
    for (const Case& c : cases) {
        const LoginItemButton button = loginItemButton(c.kind);
        EXPECT_EQ(button.text, QString::fromUtf8(c.text));
        EXPECT_EQ(button.accessibilityLabel, QString::fromUtf8(c.accessibility));
        EXPECT_EQ(button.opensSystemSettings, c.opensSettings) << c.text;
    }
}

TEST(PanelLogic, PairingCardTexts) {
    struct Countdown {
        int seconds;
        bool unavailable;
        const char* text;
    };
    // Seconds are split into minutes and two-digit seconds, so 65 gives 1:05 and 600 gives 10:00.
    // A time already past is held at 0:00 instead of showing a minus sign. When unavailable is
    // set, the hint about copying is left out.
    const Countdown countdowns[] = {
        {0, false, "0:00 后失效 · 点击数字可复制"},    {59, false, "0:59 后失效 · 点击数字可复制"},
        {600, false, "10:00 后失效 · 点击数字可复制"}, {65, true, "1:05 后失效"},
        {-5, false, "0:00 后失效 · 点击数字可复制"},
    };
    for (const Countdown& c : countdowns) {
        EXPECT_EQ(countdownText(c.seconds, c.unavailable), QString::fromUtf8(c.text));
    }

    // The blank between the groups never becomes a box.
    EXPECT_EQ(codeCharacters(QStringLiteral("ABC 123")), (QStringList{"A", "B", "C", "1", "2", "3"}));
    // Only the blank is dropped; other signs such as dashes each keep a box of their own.
    EXPECT_EQ(codeCharacters(QStringLiteral("------")).size(), 6);
    // The last three digits take two UTF-16 units each, so without the blank there are 9 units but
    // 6 characters. Splitting by QChar would give 9 boxes, six of them holding half a character.
    EXPECT_EQ(codeCharacters(QStringLiteral("绑定码 𝟙𝟚𝟛")).size(), 6); // characters beyond the BMP stay whole
    EXPECT_EQ(codeAccessibilityLabel(codeCharacters(QStringLiteral("ABC 123"))),
              QStringLiteral("连接码 A B C 1 2 3"));
}

TEST(PanelLogic, StatusScreenTexts) {
    // The second part brings its own separator, so an empty one must not leave a dangling dot
    // behind the account. An empty account still keeps the prefix with its trailing blank.
    EXPECT_EQ(boundSubtitle(QStringLiteral("ABCD·EF01"), QString()), QStringLiteral("账号 ABCD·EF01"));
    EXPECT_EQ(boundSubtitle(QStringLiteral("ABCD·EF01"), QStringLiteral("今天绑定")),
              QStringLiteral("账号 ABCD·EF01 · 今天绑定"));
    EXPECT_EQ(boundSubtitle(QString(), QString()), QStringLiteral("账号 "));

    EXPECT_EQ(permissionHintText(true, 3, 5), QStringLiteral("远程就绪度 3/5 · 出门前去授权"));
    // Numbers stay free of grouping signs: 1000 must not become "1,000" in any locale.
    EXPECT_EQ(permissionHintText(true, 1000, 1200), QStringLiteral("远程就绪度 1000/1200 · 出门前去授权"));
    EXPECT_TRUE(permissionHintText(false, 3, 5).isEmpty());

    EXPECT_EQ(
        replaceAccountMessage(QStringLiteral("ABCD·EF01")),
        QStringLiteral("本机已有 Kivo 凭据（账号 ABCD·EF01）。新的手机账号会替换它，操作无法自动撤销。"));
}

TEST(PanelLogic, NamesFromTheModelAcrossQml) {
    // The values cross into QML as themselves; their names are the enumerations' own.
    const QMetaEnum daemonKinds = QMetaEnum::fromType<DaemonState::Kind>();
    for (const char* name :
         {"running", "external", "restarting", "failed", "stopped", "starting", "disconnected", "stopping"}) {
        bool known = false;
        // The flag is checked because the returned number alone does not say clearly whether the
        // name was found.
        daemonKinds.keyToValue(name, &known);
        EXPECT_TRUE(known) << name;
    }
    // Starts as true, the opposite of the expected result, so the check passes only if the lookup
    // itself clears it. The lookup is case-sensitive, and "Running" is not a name.
    bool known = true;
    daemonKinds.keyToValue("Running", &known);
    EXPECT_FALSE(known);
    EXPECT_EQ(QMetaEnum::fromType<InstallationState::Kind>().keyToValue("upgradeRequired"),
              int(InstallationState::Kind::upgradeRequired));
    EXPECT_EQ(QMetaEnum::fromType<PermissionState>().keyToValue("optional"), int(PermissionState::optional));
    EXPECT_EQ(QMetaEnum::fromType<LoginItemStatus::Kind>().keyToValue("requiresApproval"),
              int(LoginItemStatus::Kind::requiresApproval));
    EXPECT_EQ(screenFromRawValue(QStringLiteral("permissions")), Screen::permissions);
    // An unknown name gives no value instead of falling back to some screen, so the caller has to
    // handle that case.
    EXPECT_FALSE(screenFromRawValue(QStringLiteral("other")).has_value());
}

TEST(PanelLogic, ChineseTextBreaksBetweenPhrasesOnly) {
    struct Case {
        const char* text;
        const char* breaks;
    };
    // A number is tied to the Chinese word after it, and a run of Chinese characters stays in one
    // piece up to its punctuation. Breaks remain after a comma and at blanks beside Latin words,
    // as in "iPhone |上的". A text that is a single phrase, like the last one, has no place to break
    // at all.
    const Case cases[] = {
        // Neither "2 / 项" nor "放心出 / 门了".
        {"还差 2 项必需权限，完成后就可以放心出门了", "还差 |2 项必需权限，|完成后就可以放心出门了"},
        {"点下面的按钮后，用 iPhone 上的 Vantor 扫码或输入 6 位连接码即可绑定。",
         "点下面的按钮后，|用 |iPhone |上的 |Vantor |扫码或输入 |6 位连接码即可绑定。"},
        {"可以放心出门了", "可以放心出门了"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The joiners are invisible, so the result is compared by where it may break and not
        // character by character.
        EXPECT_EQ(lineBreaksOf(keepPhrasesTogether(QString::fromUtf8(c.text))), QString::fromUtf8(c.breaks));
    }
    // Latin text and numbers without a Chinese word after them stay as they are.
    for (const QString& text :
         {QStringLiteral("git version 2.39.5"), QStringLiteral("Xcode 15 · 3/6"), QString()}) {
        // Here the comparison is exact on purpose: an added joiner or a no-break blank would look
        // the same on screen but make the strings unequal. The empty string must pass through as
        // well.
        EXPECT_EQ(keepPhrasesTogether(text), text);
    }
}
