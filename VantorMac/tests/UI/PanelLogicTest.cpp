#include "VantorMac/UI/PanelLogic.h"

#include <gtest/gtest.h>

#include <optional>

using namespace VantorMac::PanelLogic;

namespace {

const QList<DaemonKind> kAllDaemonStates{
    DaemonKind::Running, DaemonKind::External, DaemonKind::Restarting,   DaemonKind::Failed,
    DaemonKind::Stopped, DaemonKind::Starting, DaemonKind::Disconnected, DaemonKind::Stopping};

std::string describe(bool a, bool b, bool c) {
    return std::to_string(a) + std::to_string(b) + std::to_string(c);
}

} // namespace

TEST(PanelLogic, StatusBranchPrecedenceIsSetupPairingPairedUnpaired) {
    // Every combination of the three flags: setup wins over an open pairing window, pairing over credentials.
    for (int bits = 0; bits < 8; ++bits) {
        const bool needsSetup = bits & 1;
        const bool isPairing = bits & 2;
        const bool credentials = bits & 4;
        const StatusBranch expected = needsSetup    ? StatusBranch::Setup
                                      : isPairing   ? StatusBranch::Pairing
                                      : credentials ? StatusBranch::Paired
                                                    : StatusBranch::Unpaired;
        EXPECT_EQ(statusBranch(needsSetup, isPairing, credentials), expected)
            << describe(needsSetup, isPairing, credentials);
    }
}

TEST(PanelLogic, HeaderStatusLinePrefersAnyNonEmptyStatusMessage) {
    EXPECT_EQ(headerStatusLine(QString(), QStringLiteral("尚未绑定手机")), QStringLiteral("尚未绑定手机"));
    EXPECT_EQ(headerStatusLine(QStringLiteral(" "), QStringLiteral("尚未绑定手机")), QStringLiteral(" "));
    EXPECT_EQ(headerStatusLine(QStringLiteral("正在安装 kivo…"), QStringLiteral("x")),
              QStringLiteral("正在安装 kivo…"));
}

TEST(PanelLogic, StatusDotColour) {
    struct Case {
        bool pairing, setup, credentials;
        DaemonKind daemon;
        Tint expected;
    };
    const Case cases[] = {
        {true, true, false, DaemonKind::Stopped, Tint::Blue}, // pairing wins even with components missing
        {true, false, true, DaemonKind::Running, Tint::Blue},
        {false, true, true, DaemonKind::Running, Tint::Orange},
        {false, false, false, DaemonKind::Running, Tint::Secondary},
        {false, false, true, DaemonKind::Running, Tint::Green},
        {false, false, true, DaemonKind::External, Tint::Green},
        {false, false, true, DaemonKind::Starting, Tint::Orange},
        {false, false, true, DaemonKind::Stopped, Tint::Orange},
        {false, false, true, DaemonKind::Disconnected, Tint::Orange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusColor(c.pairing, c.setup, c.credentials, c.daemon), c.expected)
            << describe(c.pairing, c.setup, c.credentials) << " daemon " << int(c.daemon);
    }
}

TEST(PanelLogic, ServiceRowForEveryDaemonStateWithAndWithoutCredentials) {
    struct Expected {
        DaemonKind daemon;
        const char* text;
        Tint tint;
    };
    const Expected table[] = {
        {DaemonKind::Running, "正常", Tint::Green},
        {DaemonKind::External, "外部 daemon · 正常", Tint::Green},
        {DaemonKind::Restarting, "恢复中", Tint::Secondary},
        {DaemonKind::Failed, "异常", Tint::Orange},
        {DaemonKind::Stopped, "已停止", Tint::Orange},
        {DaemonKind::Starting, "启动中", Tint::Secondary},
        {DaemonKind::Disconnected, "服务未连接", Tint::Orange},
        {DaemonKind::Stopping, "停止中", Tint::Secondary},
    };
    for (const Expected& e : table) {
        const StatusRow paired = serviceRow(true, e.daemon);
        EXPECT_EQ(paired.value, QString::fromUtf8(e.text)) << int(e.daemon);
        EXPECT_EQ(paired.tint, e.tint) << int(e.daemon);
        EXPECT_EQ(paired.symbol, QStringLiteral("cloud"));
        EXPECT_EQ(paired.label, QStringLiteral("服务"));

        // Without credentials the daemon state does not matter.
        const StatusRow unpaired = serviceRow(false, e.daemon);
        EXPECT_EQ(unpaired.value, QStringLiteral("待绑定"));
        EXPECT_EQ(unpaired.tint, Tint::Secondary);
    }
}

TEST(PanelLogic, ComponentRowsValuesAndTints) {
    struct Expected {
        InstallKind state;
        const char* value;
        Tint tint;
    };
    const Expected table[] = {
        {InstallKind::Available, "可用", Tint::Green},
        {InstallKind::UpgradeRequired, "需要升级", Tint::Orange},
        {InstallKind::Checking, "检查中", Tint::Orange},
        {InstallKind::Missing, "未安装", Tint::Orange},
        {InstallKind::LoginMissing, "请在 Mac 登录", Tint::Orange},
    };
    for (const Expected& e : table) {
        const StatusRow codex = codexRow(e.state);
        const StatusRow claude = claudeRow(e.state);
        EXPECT_EQ(codex.value, QString::fromUtf8(e.value));
        EXPECT_EQ(codex.tint, e.tint);
        EXPECT_EQ(claude.value, QString::fromUtf8(e.value));
        EXPECT_EQ(claude.tint, e.tint);
    }
    EXPECT_EQ(codexRow(InstallKind::Available).symbol, QStringLiteral("terminal"));
    EXPECT_EQ(claudeRow(InstallKind::Available).symbol, QStringLiteral("sparkles"));
    EXPECT_EQ(claudeRow(InstallKind::Available).label, QStringLiteral("Claude Code"));
}

TEST(PanelLogic, TaskRowUnknownZeroAndCounts) {
    struct Case {
        std::optional<int> count;
        const char* value;
        Tint tint;
    };
    const Case cases[] = {
        {std::nullopt, "检测中", Tint::Secondary},
        {0, "空闲", Tint::Secondary},
        {-3, "空闲", Tint::Secondary},
        {1, "1 个任务", Tint::Indigo},
        {12, "12 个任务", Tint::Indigo},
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
    EXPECT_EQ(sleepRow(true).tint, Tint::Secondary);
    EXPECT_EQ(sleepRow(false).label, QStringLiteral("运行任务时防止睡眠"));
}

TEST(PanelLogic, WizardDetailForEveryInstallationState) {
    const QString guide = QStringLiteral("https://example.invalid/guide");
    struct Case {
        Install state;
        QString guide;
        QString login;
        WizardDetailKind kind;
        const char* text;
        Tint tint;
    };
    const Case cases[] = {
        {{InstallKind::Available, {}}, {}, {}, WizardDetailKind::Text, "已安装", Tint::Secondary},
        {{InstallKind::Available, QStringLiteral("codex-cli 0.46.0 (build 7)")},
         {},
         {},
         WizardDetailKind::Text,
         "已安装 0.46.0",
         Tint::Secondary},
        {{InstallKind::Available, QStringLiteral("nightly")},
         {},
         {},
         WizardDetailKind::Text,
         "已安装 nightly",
         Tint::Secondary},
        {{InstallKind::UpgradeRequired, QStringLiteral("kivo v1.2.3")},
         {},
         {},
         WizardDetailKind::Text,
         "当前 kivo v1.2.3，需要 1.2.5",
         Tint::Orange},
        {{InstallKind::UpgradeRequired, {}},
         {},
         {},
         WizardDetailKind::Text,
         "当前 未知，需要 1.2.5",
         Tint::Orange},
        {{InstallKind::Missing, {}},
         guide,
         {},
         WizardDetailKind::Link,
         "未找到 · 点击查看安装方法",
         Tint::Orange},
        {{InstallKind::Missing, {}}, {}, {}, WizardDetailKind::Text, "未找到 · 点下方按钮安装", Tint::Orange},
        {{InstallKind::LoginMissing, {}},
         {},
         QStringLiteral("codex login"),
         WizardDetailKind::LoginButton,
         "已安装 · 还没登录，点击登录",
         Tint::Orange},
        {{InstallKind::LoginMissing, {}}, {}, {}, WizardDetailKind::None, "", Tint::Orange},
    };
    for (const Case& c : cases) {
        const WizardDetail detail = wizardDetail(c.state, c.guide, c.login);
        EXPECT_EQ(detail.kind, c.kind) << c.text;
        EXPECT_EQ(detail.text, QString::fromUtf8(c.text));
        if (c.kind != WizardDetailKind::None) {
            EXPECT_EQ(detail.tint, c.tint) << c.text;
        }
        if (c.kind == WizardDetailKind::Link) {
            EXPECT_EQ(detail.url, guide);
        }
        if (c.kind == WizardDetailKind::LoginButton) {
            EXPECT_EQ(detail.loginCommand, QStringLiteral("codex login"));
        }
    }
}

TEST(PanelLogic, WizardRowsCarryGuidesAndLoginCommandsOnlyForTheAgents) {
    const QList<WizardRowItem> rows = wizardRows();
    ASSERT_EQ(rows.size(), 5);
    const QStringList titles{QStringLiteral("后台服务 kivo"), QStringLiteral("Codex"),
                             QStringLiteral("Claude Code"), QStringLiteral("Git"),
                             QStringLiteral("Xcode 命令行工具")};
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].title, titles[i]);
        const bool agent = i == 1 || i == 2;
        EXPECT_EQ(!rows[i].guideUrl.isEmpty(), agent) << i;
        EXPECT_EQ(!rows[i].loginCommand.isEmpty(), agent) << i;
        EXPECT_TRUE(rows[i].guideUrl.isEmpty() || rows[i].guideUrl.startsWith(QStringLiteral("https://")));
    }
    EXPECT_EQ(rows[1].loginCommand, QStringLiteral("codex login"));
    EXPECT_EQ(rows[2].loginCommand, QStringLiteral("claude auth login"));
}

TEST(PanelLogic, FirstSemanticVersion) {
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("git version 2.39.5")), QStringLiteral("2.39.5"));
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("v10.0.12-beta and 1.2.3")), QStringLiteral("10.0.12"));
    EXPECT_EQ(firstSemanticVersion(QStringLiteral("1.2")), std::nullopt);
    EXPECT_EQ(firstSemanticVersion(QString()), std::nullopt);
}

TEST(PanelLogic, EnvironmentCheckDetailForEveryInstallationState) {
    struct Case {
        Install state;
        const char* text;
        bool attention;
    };
    const Case cases[] = {
        {{InstallKind::Available, {}}, "已安装", false},
        // The raw version text, not the extracted one.
        {{InstallKind::Available, QStringLiteral("git version 2.39.5")}, "已安装 git version 2.39.5", false},
        {{InstallKind::UpgradeRequired, QStringLiteral("1.2.3")}, "当前 1.2.3，需要 1.2.5", true},
        {{InstallKind::UpgradeRequired, {}}, "当前 未知，需要 1.2.5", true},
        {{InstallKind::Checking, {}}, "检测中", true},
        {{InstallKind::Missing, {}}, "未找到", true},
        {{InstallKind::LoginMissing, {}}, "已安装，但未登录", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setupDetail(c.state), QString::fromUtf8(c.text));
        EXPECT_EQ(callsForAttention(c.state.kind), c.attention) << c.text;
    }
    EXPECT_EQ(kivoInstallTitle(), QStringLiteral("安装 kivo 1.2.5"));
}

TEST(PanelLogic, EnvironmentCheckButtons) {
    const auto A = InstallKind::Available;
    const auto M = InstallKind::Missing;
    const auto L = InstallKind::LoginMissing;
    const auto C = InstallKind::Checking;
    const auto U = InstallKind::UpgradeRequired;
    struct Case {
        InstallKind kivo, clt, codex, claude;
        bool working;
        bool kivoEnabled, cltShown, cltEnabled, codexLogin, claudeLogin;
    };
    const Case cases[] = {
        {A, A, A, A, false, false, false, true, false, false}, // all ready: kivo button shown but disabled
        {C, C, C, C, false, true, false, true, false, false},  // before the first snapshot
        {U, M, L, A, false, true, true, true, true, false},
        {M, M, L, L, true, false, true, false, true, true},   // busy: dark buttons disabled, logins stay
        {A, A, M, L, false, false, false, true, false, true}, // a missing agent offers no login
    };
    for (const Case& c : cases) {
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
        bool required, supportsRequest;
        K kind;
        const char* text;
        bool dark;
    };
    const Case cases[] = {
        {S::Granted, true, true, K::GrantedLabel, "已授权", false}, // granted wins over every flag
        {S::Granted, false, false, K::GrantedLabel, "已授权", false},
        {S::Optional, true, true, K::OpenSettings, "可选", false},
        {S::Denied, true, true, K::RequestAuthorization, "请求授权", true},
        {S::Unknown, false, true, K::RequestAuthorization, "请求授权", true},
        {S::Denied, true, false, K::OpenSettings, "去授权", true},
        {S::Denied, false, false, K::OpenSettings, "去授权", true},
        {S::Unknown, true, false, K::OpenSettings, "去查看", true},
        {S::Unknown, false, false, K::OpenSettings, "无法检测", false},
    };
    for (const Case& c : cases) {
        const PermissionAction action = permissionAction(c.state, c.required, c.supportsRequest);
        EXPECT_EQ(action.kind, c.kind) << c.text;
        EXPECT_EQ(action.text, QString::fromUtf8(c.text));
        EXPECT_EQ(action.dark, c.dark) << c.text;
    }
}

TEST(PanelLogic, ReadinessRing) {
    struct Case {
        int granted, required;
        double progress;
        const char* count;
        const char* title;
        const char* subtitle;
    };
    const Case cases[] = {
        {0, 0, 0.0, "0/1", "远程就绪度 检测中", "正在检查这台 Mac 的授权状态…"},
        {0, 6, 0.0, "0/6", "远程就绪度 0/6", "还差 6 项必需权限，完成后就可以放心出门了"},
        {3, 5, 0.6, "3/5", "远程就绪度 3/5", "还差 2 项必需权限，完成后就可以放心出门了"},
        {6, 6, 1.0, "6/6", "远程就绪度 6/6", "可以放心出门了"},
    };
    for (const Case& c : cases) {
        const Readiness r = readiness(c.granted, c.required);
        EXPECT_DOUBLE_EQ(r.progress, c.progress) << c.count;
        EXPECT_EQ(r.countText, QString::fromUtf8(c.count));
        EXPECT_EQ(r.title, QString::fromUtf8(c.title));
        EXPECT_EQ(r.subtitle, QString::fromUtf8(c.subtitle));
    }
}

TEST(PanelLogic, PermissionSymbolsAndSubitemStates) {
    EXPECT_EQ(permissionIcon(QStringLiteral("fullDiskAccess")), QStringLiteral("externaldrive"));
    EXPECT_EQ(permissionIcon(QStringLiteral("notifications")), QStringLiteral("bell"));
    EXPECT_EQ(permissionIcon(QStringLiteral("somethingNew")), QStringLiteral("switch.2"));
    EXPECT_EQ(permissionIcon(QString()), QStringLiteral("switch.2"));

    EXPECT_EQ(subitemStateText(PermissionState::Denied), QStringLiteral("未授权"));
    EXPECT_EQ(subitemTint(PermissionState::Denied), Tint::Orange);
    EXPECT_EQ(subitemStateText(PermissionState::Granted), QStringLiteral("已授权"));
    EXPECT_EQ(subitemTint(PermissionState::Granted), Tint::Green);
    EXPECT_EQ(subitemStateText(PermissionState::Optional), QStringLiteral("可选"));
    EXPECT_EQ(subitemTint(PermissionState::Optional), Tint::Secondary);
    EXPECT_EQ(subitemStateText(PermissionState::Unknown), QStringLiteral("无法检测"));
    EXPECT_EQ(subitemTint(PermissionState::Unknown), Tint::Secondary);
}

TEST(PanelLogic, MoreMenuEntriesByDaemonState) {
    using E = MenuEntry;
    for (const DaemonKind daemon : kAllDaemonStates) {
        EXPECT_EQ(moreMenuEntries(false, daemon), (QList<E>{E::Permissions, E::Setup})) << int(daemon);
        QList<E> expected{E::Permissions, E::Setup, E::Separator, E::RestartDaemon};
        if (daemon == DaemonKind::Running) {
            expected << E::StopDaemon;
        } else if (daemon != DaemonKind::External) {
            expected << E::StartDaemon;
        }
        expected << E::Separator << E::Unbind;
        EXPECT_EQ(moreMenuEntries(true, daemon), expected) << int(daemon);
    }
    EXPECT_EQ(menuEntryTitle(E::StopDaemon), QStringLiteral("停止后台服务"));
    EXPECT_EQ(menuEntryTitle(E::StartDaemon), QStringLiteral("启动后台服务"));
    EXPECT_EQ(menuEntryTitle(E::Unbind), QStringLiteral("解除绑定…"));
}

TEST(PanelLogic, LoginItemButtonTexts) {
    struct Case {
        LoginItemKind kind;
        const char* text;
        const char* accessibility;
        bool opensSettings;
    };
    const Case cases[] = {
        {LoginItemKind::Enabled, "开机自动启动 · 已开启", "开机自动启动，已开启", false},
        {LoginItemKind::Disabled, "开机自动启动 · 已关闭", "开机自动启动，已关闭", false},
        {LoginItemKind::RequiresApproval, "登录项 · 需在系统设置允许", "开机自动启动，需在系统设置允许",
         true},
        {LoginItemKind::Unavailable, "开机自动启动 · 受限", "开机自动启动，受限", false},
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
    EXPECT_EQ(codeCharacters(QStringLiteral("------")).size(), 6);
    EXPECT_EQ(codeCharacters(QStringLiteral("绑定码 𝟙𝟚𝟛")).size(), 6); // characters beyond the BMP stay whole
    EXPECT_EQ(codeAccessibilityLabel(codeCharacters(QStringLiteral("ABC 123"))),
              QStringLiteral("连接码 A B C 1 2 3"));
}

TEST(PanelLogic, StatusScreenTexts) {
    EXPECT_EQ(boundSubtitle(QStringLiteral("ABCD·EF01"), QString()), QStringLiteral("账号 ABCD·EF01"));
    EXPECT_EQ(boundSubtitle(QStringLiteral("ABCD·EF01"), QStringLiteral("今天绑定")),
              QStringLiteral("账号 ABCD·EF01 · 今天绑定"));
    EXPECT_EQ(boundSubtitle(QString(), QString()), QStringLiteral("账号 "));

    EXPECT_EQ(permissionHintText(true, 3, 5), QStringLiteral("远程就绪度 3/5 · 出门前去授权"));
    EXPECT_EQ(permissionHintText(true, 1000, 1200), QStringLiteral("远程就绪度 1000/1200 · 出门前去授权"));
    EXPECT_TRUE(permissionHintText(false, 3, 5).isEmpty());

    EXPECT_EQ(
        replaceAccountMessage(QStringLiteral("ABCD·EF01")),
        QStringLiteral("本机已有 Kivo 凭据（账号 ABCD·EF01）。新的手机账号会替换它，操作无法自动撤销。"));
    EXPECT_FALSE(showsFooter(Screen::Permissions));
    EXPECT_TRUE(showsFooter(Screen::Setup));
    EXPECT_TRUE(showsFooter(Screen::Status));
}

TEST(PanelLogic, NamesFromTheModelAcrossQml) {
    for (const char* name :
         {"running", "external", "restarting", "failed", "stopped", "starting", "disconnected", "stopping"}) {
        EXPECT_TRUE(daemonKindFromName(QLatin1String(name)).has_value()) << name;
    }
    EXPECT_FALSE(daemonKindFromName(QStringLiteral("Running")).has_value());
    EXPECT_EQ(installKindFromName(QStringLiteral("upgradeRequired")), InstallKind::UpgradeRequired);
    EXPECT_EQ(permissionStateFromName(QStringLiteral("optional")), PermissionState::Optional);
    EXPECT_EQ(loginItemKindFromName(QStringLiteral("requiresApproval")), LoginItemKind::RequiresApproval);
    EXPECT_EQ(screenFromName(QStringLiteral("permissions")), Screen::Permissions);
    EXPECT_FALSE(screenFromName(QStringLiteral("other")).has_value());
}
