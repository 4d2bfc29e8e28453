// Every control of every screen and state, pressed as people press it (a click, Space, Return, a screen
// reader's press action), reaches its action; after each press the "更多设置" menu offers exactly the
// entries of the model's state. A second test finds every control the panel shows in each state and wants
// it in the table and wired to an action, so that a control wired to nothing cannot hide.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>
#include <QQmlEngine>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>

using namespace VantorMac;
using namespace PanelTest;
using PanelLogic::Action;

namespace {

// ---- The states ----

struct State {
    const char* name;
    std::function<void(PanelPreviewModel&)> setUp;
    // Opened over the panel once it shows: "moreMenu", "unbindDialog", or none.
    const char* popup = "";
};

PermissionSnapshot everyPermissionWithAPage() {
    // A consent to ask for (automation), one to turn on in place (start at login), and pages for the others.
    PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    for (PermissionItem& item : snapshot.items)
        item.settingsUrl = QUrl(QStringLiteral("https://settings.invalid/") + item.id);
    return snapshot;
}

const State states[] = {
    {"unpaired",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("unpaired"));
     }},
    {"paired",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("paired"));
     }},
    {"pairing",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("pairing"));
     }},
    {"setup-needed",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("setup-needed"));
     }},
    {"environment-check",
     [](PanelPreviewModel& m) {
         // Every button of the screen shown and enabled.
         m.applyPreviewState(QStringLiteral("environment-check"));
         DependencySnapshot dependencies = m.dependencies();
         dependencies.kivo = InstallationState::missing();
         dependencies.claude = InstallationState::loginMissing();
         m.setDependencies(dependencies);
     }},
    {"permissions",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("permissions"));
         m.setPermissions(everyPermissionWithAPage());
     }},
    {"error",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("error"));
     }},
    {"menu, daemon running", [](PanelPreviewModel& m) { m.applyPreviewState(QStringLiteral("paired")); },
     "moreMenu"},
    {"menu, daemon stopped",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("paired"));
         m.setDaemonState(DaemonState::stopped());
     },
     "moreMenu"},
    {"unbind question", [](PanelPreviewModel& m) { m.applyPreviewState(QStringLiteral("paired")); },
     "unbindDialog"},
    {"replace-account question",
     [](PanelPreviewModel& m) {
         m.applyPreviewState(QStringLiteral("replace-account"));
     }},
};

const State& state(const char* name) {
    for (const State& s : states) {
        if (qstrcmp(s.name, name) == 0)
            return s;
    }
    ADD_FAILURE() << "no state " << name;
    return states[0];
}

// ---- The table ----

// What pressing a control does that the user can tell.
struct Effect {
    QStringList calls;       // asked of the model, in order (the panel's refresh of the system left out)
    QString page;            // handed to the desktop to open; it cannot here, and the banner says why
    const char* opens = "";  // a part of the panel it opens: "moreMenu", "unbindDialog"
    const char* closes = ""; // the question it answers
    bool quits = false;
};

struct Case {
    const char* state;
    QString control; // its object name; a menu entry is "vantor.menuEntry.<its MenuEntry value>"
    Effect effect;
};

// Read in a failure message and in the runner's list as the state and the control.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.state << " / " << c.control.toStdString();
}

QString menuEntry(PanelLogic::MenuEntry entry) {
    return QStringLiteral("vantor.menuEntry.%1").arg(int(entry));
}

QString settingsPage(const char* id) {
    return QStringLiteral("https://settings.invalid/") + QLatin1String(id);
}

const QString kRefresh = QStringLiteral("refreshPermissions");

const std::vector<Case>& cases() {
    static const std::vector<Case> table = [] {
        using E = PanelLogic::MenuEntry;
        const QString permissions = QStringLiteral("selectScreen:permissions");
        std::vector<Case> c{
            {"unpaired", "vantor.allowPairing", {{"requestPairing"}}},
            {"unpaired", "vantor.permissionHint", {{permissions, kRefresh}}},

            {"paired", "vantor.allowPairing", {{"requestPairing"}}},
            {"paired", "vantor.openLogs", {{"openLogs"}}},
            {"paired", "vantor.sleepSwitch", {{"updateSleepAssertion"}}},
            {"paired", "vantor.permissionHint", {{permissions, kRefresh}}},
            {"paired", "vantor.loginItem", {{"toggleLoginItem"}}},
            {"paired", "vantor.moreMenu", {{}, {}, "moreMenu"}},
            {"paired", "vantor.quit", {{}, {}, "", "", true}},

            {"pairing", "vantor.pairingCode", {{"copyCode"}}},
            {"pairing", "vantor.regenerate", {{"cancelPairing", "startPairing"}}},
            {"pairing", "vantor.cancelPairing", {{"cancelPairing"}}},

            {"setup-needed", "vantor.wizardAction.1", {{"openTerminalLogin:codex login"}}},
            {"setup-needed", "vantor.wizardAction.2", {{}, PanelLogic::claudeGuideUrl()}},
            {"setup-needed", "vantor.installMissing", {{"installMissingComponents"}}},

            {"environment-check", "vantor.back", {{"selectScreen:status"}}},
            {"environment-check", "vantor.installKivo", {{"installComponents:kivo"}}},
            {"environment-check", "vantor.installCommandLineTools", {{"installComponents:commandLineTools"}}},
            {"environment-check", "vantor.loginCodex", {{"openTerminalLogin:codex login"}}},
            {"environment-check", "vantor.loginClaude", {{"openTerminalLogin:claude auth login"}}},
            {"environment-check", "vantor.codexGuide", {{}, PanelLogic::codexGuideUrl()}},
            {"environment-check", "vantor.claudeGuide", {{}, PanelLogic::claudeGuideUrl()}},

            {"permissions", "vantor.back", {{"selectScreen:status"}}},
            {"permissions", "vantor.permissionAction.automation", {{"requestAutomationAuthorization"}}},
            {"permissions", "vantor.permissionAction.loginItem", {{"enableLoginItem"}}},

            {"error", "vantor.errorClose", {{"clearError"}}},

            {"menu, daemon running", menuEntry(E::permissions), {{permissions, kRefresh}}},
            {"menu, daemon running", menuEntry(E::setup), {{"selectScreen:setup"}}},
            {"menu, daemon running", menuEntry(E::restartDaemon), {{"restartDaemon"}}},
            {"menu, daemon running", menuEntry(E::stopDaemon), {{"stopDaemon"}}},
            {"menu, daemon running", menuEntry(E::unbind), {{}, {}, "unbindDialog"}},
            // "启动后台服务" restarts the daemon, as "重启后台服务" does.
            {"menu, daemon stopped", menuEntry(E::startDaemon), {{"restartDaemon"}}},

            {"unbind question", "vantor.dialogCancel", {{}, {}, "", "vantor.unbindDialog"}},
            {"unbind question", "vantor.dialogConfirm", {{"confirmUnbind"}, {}, "", "vantor.unbindDialog"}},
            {"replace-account question", "vantor.dialogCancel", {{}, {}, "", "vantor.replaceAccountDialog"}},
            {"replace-account question",
             "vantor.dialogConfirm",
             {{"startPairing"}, {}, "", "vantor.replaceAccountDialog"}},
        };
        // Each permission with a page: the page opens, and the permissions are read again.
        for (const char* id :
             {"developerTools", "gitSSH", "xcodeLicense", "accessibility", "localNetwork", "notifications"}) {
            c.push_back({"permissions",
                         QStringLiteral("vantor.permissionAction.") + QLatin1String(id),
                         {{kRefresh}, settingsPage(id)}});
        }
        return c;
    }();
    return table;
}

// ---- Driving the panel ----

enum class Press { click, space, returnKey, screenReader };

const char* pressName(Press press) {
    switch (press) {
    case Press::click:
        return "click";
    case Press::space:
        return "Space";
    case Press::returnKey:
        return "Return";
    case Press::screenReader:
        return "screen reader";
    }
    return "";
}

QObject* popup(QQuickItem* root, const char* name) {
    if (qstrcmp(name, "moreMenu") == 0)
        return root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    return root->findChild<QObject*>(QLatin1String("vantor.") + QLatin1String(name));
}

// The panel's own controls and the open popups' ones: those that are shown and enabled.
QList<QQuickItem*> enabledControls(QQuickItem* item) {
    QList<QQuickItem*> found;
    if (!item || !item->isVisible() || item->opacity() == 0)
        return found;
    const bool control = item->metaObject()->indexOfProperty("accessibleRole") >= 0 &&
                         item->property("enabled").toBool() &&
                         item->property("accessibleRole").toInt() != QAccessible::Separator;
    if (control)
        found << item;
    for (QQuickItem* child : item->childItems())
        found << enabledControls(child);
    return found;
}

// Finds a control in the panel or in its open popups (which sit on the window's overlay).
QQuickItem* control(QQuickWindow& window, const QString& name) {
    return findItem(window.contentItem(), name);
}

class PanelControlsFixture : public PanelViewFixture {
protected:
    struct Panel {
        PanelPreviewModel model;
        std::unique_ptr<PanelView> view;
        QList<QUrl> opened;
        int quits = 0;
    };

    std::unique_ptr<Panel> show(const State& s) {
        auto panel = std::make_unique<Panel>();
        s.setUp(panel->model);
        panel->view = makeView(panel->model);
        panel->view->requestActivate();
        PanelPresenter* presenter = panel->view->presenter();
        presenter->setSettingsRefreshDelayMs(0);
        presenter->setUrlOpener([p = panel.get()](const QUrl& url) {
            p->opened << url;
            return false; // no browser here
        });
        QObject::connect(presenter, &PanelPresenter::quitRequested, [p = panel.get()] { ++p->quits; });
        if (*s.popup) {
            panel->view->openPopup(QLatin1String(s.popup));
            QObject* open = popup(panel->view->rootObject(), s.popup);
            EXPECT_TRUE(open && waitFor([&] { return open->property("opened").toBool(); })) << s.popup;
        }
        QObject* replace = popup(panel->view->rootObject(), "replaceAccountDialog");
        if (replace) {
            EXPECT_TRUE(waitFor([&] { return replace->property("opened").toBool(); }));
        }
        EXPECT_TRUE(waitUntilSettled(*panel->view));
        panel->model.calls.clear();
        return panel;
    }

    // Presses the control as a user would; a menu entry is made the menu's current one for the keys.
    static void press(PanelView& view, QQuickItem* item, Press how) {
        switch (how) {
        case Press::click:
            click(&view, item);
            return;
        case Press::space:
        case Press::returnKey: {
            QObject* menu = view.rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
            if (item->objectName().startsWith(QLatin1String("vantor.menuEntry.")) && menu) {
                for (int i = 0; i < menu->property("count").toInt(); ++i) {
                    QQuickItem* entry = nullptr;
                    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry),
                                              Q_ARG(int, i));
                    if (entry == item)
                        menu->setProperty("currentIndex", i);
                }
            } else {
                item->forceActiveFocus(Qt::TabFocusReason);
            }
            pressKey(&view, how == Press::space ? Qt::Key_Space : Qt::Key_Return);
            return;
        }
        case Press::screenReader: {
            QAccessible::setActive(true);
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
            ASSERT_NE(iface, nullptr);
            ASSERT_NE(iface->actionInterface(), nullptr);
            iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QAccessible::setActive(false);
            return;
        }
        }
    }

    // The menu, opened with its button, shows the entries of the model's state; it is closed again.
    static void expectMenuOfTheModelsState(PanelView& view, PanelPreviewModel& model) {
        QQuickItem* root = view.rootObject();
        // A control that opened another screen: the one it opened.
        ASSERT_TRUE(waitFor([&] { return screensSettled(view); }));
        for (const char* name : {"moreMenu", "unbindDialog", "replaceAccountDialog"}) {
            if (QObject* open = popup(root, name)) {
                QMetaObject::invokeMethod(open, "close");
                ASSERT_TRUE(waitFor([&] { return !open->property("visible").toBool(); })) << name;
            }
        }
        QQuickItem* button = findItem(root, QStringLiteral("vantor.moreMenu"));
        if (!shown(button))
            return; // no footer on this screen
        click(&view, button);
        QObject* menu = popup(root, "moreMenu");
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
        QStringList expected;
        for (const PanelLogic::MenuEntry entry :
             PanelLogic::moreMenuEntries(model.credentialsExist(), model.daemonState().kind))
            expected << PanelLogic::menuEntryTitle(entry);
        QStringList titles;
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* entry = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
            titles << (entry ? entry->property("text").toString() : QStringLiteral("(gone)"));
        }
        EXPECT_EQ(titles, expected);
        QMetaObject::invokeMethod(menu, "close");
        EXPECT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    }
};

class PanelControlsTest : public PanelControlsFixture, public ::testing::WithParamInterface<Case> {};

} // namespace

TEST_P(PanelControlsTest, PressingTheControlReachesItsAction) {
    const Case& c = GetParam();
    for (const Press how : {Press::click, Press::space, Press::returnKey, Press::screenReader}) {
        SCOPED_TRACE(pressName(how));
        auto panel = show(state(c.state));
        PanelView& view = *panel->view;
        QQuickItem* item = control(view, c.control);
        ASSERT_TRUE(shown(item)) << c.control.toStdString();
        ASSERT_TRUE(item->isEnabled());

        press(view, item, how);

        if (!c.effect.page.isEmpty()) {
            EXPECT_EQ(panel->opened, QList<QUrl>{QUrl(c.effect.page)});
            EXPECT_EQ(panel->model.errorMessage(), QStringLiteral("无法打开链接：") + c.effect.page);
        } else {
            EXPECT_TRUE(panel->opened.isEmpty());
        }
        // What the model was asked; a delayed reading of the permissions comes within the wait.
        QStringList calls;
        waitFor([&] {
            calls = panel->model.calls;
            calls.removeAll(QStringLiteral("refreshSystemState"));
            return calls.size() >= c.effect.calls.size();
        });
        EXPECT_EQ(calls, c.effect.calls) << calls.join(QLatin1Char(',')).toStdString();
        if (*c.effect.opens) {
            QObject* opened = popup(view.rootObject(), c.effect.opens);
            EXPECT_TRUE(opened && waitFor([&] { return opened->property("opened").toBool(); }));
        }
        if (*c.effect.closes) {
            QObject* question = view.rootObject()->findChild<QObject*>(QLatin1String(c.effect.closes));
            ASSERT_NE(question, nullptr);
            EXPECT_TRUE(waitFor([&] { return !question->property("visible").toBool(); }));
            EXPECT_FALSE(panel->model.isAccountReplacementPending());
        }
        EXPECT_EQ(panel->quits, c.effect.quits ? 1 : 0);

        expectMenuOfTheModelsState(view, panel->model);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryControl, PanelControlsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             QString name =
                                 QLatin1String(param.param.state) + QLatin1Char('_') + param.param.control;
                             for (QChar& ch : name) {
                                 if (!ch.isLetterOrNumber())
                                     ch = QLatin1Char('_');
                             }
                             return name.toStdString();
                         });

using PanelControlsCoverageTest = PanelControlsFixture;

// Every control shown and enabled in a state has a name of its own and an action (a question's own buttons
// only answer it), and the table presses it: in that state when what it does depends on the state (a row's
// button, a question's answer), else in one of the states that show it.
TEST_F(PanelControlsCoverageTest, EveryEnabledControlIsInTheTableAndWiredToAnAction) {
    for (const State& s : states) {
        SCOPED_TRACE(s.name);
        auto panel = show(s);
        std::set<QString> names;
        for (QQuickItem* item : enabledControls(panel->view->contentItem())) {
            const QString name = item->objectName();
            SCOPED_TRACE(name.toStdString());
            EXPECT_FALSE(name.isEmpty()) << item->metaObject()->className();
            EXPECT_TRUE(names.insert(name).second) << "two controls of one name";
            const bool question = name.startsWith(QLatin1String("vantor.dialog"));
            const bool entry = name.startsWith(QLatin1String("vantor.menuEntry."));
            if (!question && !entry) {
                EXPECT_NE(item->property("panelAction").toInt(), int(Action::none));
            }
            const bool dependsOnState = question ||
                                        name.startsWith(QLatin1String("vantor.permissionAction.")) ||
                                        name.startsWith(QLatin1String("vantor.wizardAction."));
            const bool listed = std::any_of(cases().begin(), cases().end(), [&](const Case& c) {
                return name == c.control && (!dependsOnState || qstrcmp(c.state, s.name) == 0);
            });
            EXPECT_TRUE(listed);
        }
    }
}

// Choosing the environment check from the keyboard, going back with Esc and opening the menu again once
// left the menu without its entries (the script engine had collected them).
TEST_F(PanelControlsCoverageTest, TheMenuKeepsItsEntriesAfterItTookTheUserElsewhere) {
    auto panel = show(state("paired"));
    PanelView& view = *panel->view;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QQuickItem* button = findItem(view.rootObject(), QStringLiteral("vantor.moreMenu"));
        button->forceActiveFocus(Qt::TabFocusReason);
        pressKey(&view, Qt::Key_Space);
        QObject* menu = popup(view.rootObject(), "moreMenu");
        ASSERT_TRUE(menu && waitFor([&] { return menu->property("opened").toBool(); }));
        pressKey(&view, Qt::Key_Down);
        pressKey(&view, Qt::Key_Return);
        ASSERT_EQ(panel->model.screen(), Screen::setup);
        pressKey(&view, Qt::Key_Escape);
        ASSERT_EQ(panel->model.screen(), Screen::status);
        // Flipping the sleep switch between two openings rebuilds nothing of the menu either.
        click(&view, findItem(view.rootObject(), QStringLiteral("vantor.sleepSwitch")));
        view.engine()->collectGarbage();
        expectMenuOfTheModelsState(view, panel->model);
    }
}
