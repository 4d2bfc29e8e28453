// Presses beside the panel and on it, judged by where each press was, on a real X server while the app is too
// busy to read them at once: the app is held still from before the press until the pointer has moved on, so
// by the time it reads the press the pointer is elsewhere. Then a button held on the panel as the focus
// leaves it, until its release. The tray's bar and the bare desktop are the test's; the user's hand is XTest,
// a right or a left one.

#include "VantorMac/tests/Shell/AppInTray.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

namespace OutsideClicksOnXServer {

using namespace std::chrono_literals;

const QPoint bareDesktop(1000, 900);

// Holds every thread of a process still (SIGSTOP) until the object goes: whatever the X server sends the
// process meanwhile waits in its sockets, as it would behind a GUI thread busy with a long frame.
class HeldStill {
public:
    explicit HeldStill(qint64 pid) : m_pid(pid) { ::kill(pid_t(m_pid), SIGSTOP); }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;
    ~HeldStill() { ::kill(pid_t(m_pid), SIGCONT); }

    // Waits until every thread has stopped; they stay so until the object goes.
    bool waitStopped() {
        return VantorTest::spinUntil([&] { return allThreadsStopped(); }, 10s);
    }

private:
    bool allThreadsStopped() const {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(m_pid));
        const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (threads.isEmpty())
            return false;
        for (const QString& thread : threads) {
            QFile stat(tasks.filePath(thread + QStringLiteral("/stat")));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            // "pid (name) state ...": the name may hold anything, the state follows its last ')'.
            const QByteArray line = stat.readAll();
            const qsizetype end = line.lastIndexOf(')');
            if (end < 0 || end + 2 >= line.size() || line.at(end + 2) != 'T')
                return false;
        }
        return true;
    }

    qint64 m_pid;
};

// How the app learns its display.
enum class DisplayFrom {
    environment, // $DISPLAY
    argument,    // `-display NAME`, with no $DISPLAY
};

// The user's hand: the physical buttons as they come, or the first and third swapped for a left hand.
enum class Hand {
    right,
    leftByCoreMap,   // in the core pointer's map, which the server applies to every device
    leftByDeviceMap, // in the pointer's own map
    rightByBothMaps, // swapped in both maps, which undo each other
};

// The physical button that the hand presses as its first button; its third is the other one.
uint8_t firstButton(Hand hand) {
    return hand == Hand::leftByCoreMap || hand == Hand::leftByDeviceMap ? 3 : 1;
}
uint8_t thirdButton(Hand hand) {
    return firstButton(hand) == 1 ? 3 : 1;
}

enum class Outcome {
    staysOpen,
    closedByThePress,    // the press beside it (on its shadow too, which takes no press)
    closedOnceByTheIcon, // by the press or by the tray's click, and not opened again by the other
};

// Where things are, from the panel's window (its shadow included).
using Place = QPoint (*)(const QRect& window);

QPoint onThePanel(const QRect& window) {
    return window.topLeft() + QPoint(60, 60);
}
QPoint onItsShadow(const QRect& window) {
    return window.topLeft() + QPoint(6, 60);
}
QPoint besideIt(const QRect&) {
    return bareDesktop;
}
QPoint onTheIcon(const QRect&) {
    return VantorTest::AppInTray::trayIcon.center();
}
// Another application's menu that covers part of the panel.
QRect coveringWindow(const QRect& window) {
    return QRect(window.x() + 120, window.y() + 40, 120, 80);
}
QPoint onTheCoveringWindow(const QRect& window) {
    return coveringWindow(window).center();
}

struct Case {
    const char* name;
    DisplayFrom display;
    bool covered; // a window above the panel
    Place press;  // where the button goes down
    Place then;   // where the pointer is, the button up, when the app next reads its events
    Outcome outcome;
    Hand hand = Hand::right; // which presses with its first button
};

const Case cases[] = {
    {"a press on the panel, dragged off it", DisplayFrom::environment, false, onThePanel, besideIt,
     Outcome::staysOpen},
    {"a press beside the panel, moved onto it", DisplayFrom::environment, false, besideIt, onThePanel,
     Outcome::closedByThePress},
    {"a press on a menu above the panel, moved onto the panel", DisplayFrom::environment, true,
     onTheCoveringWindow, onThePanel, Outcome::closedByThePress},
    {"a press on the panel's shadow, moved off it", DisplayFrom::environment, false, onItsShadow, besideIt,
     Outcome::closedByThePress},
    {"a press on the tray icon", DisplayFrom::environment, false, onTheIcon, onTheIcon,
     Outcome::closedOnceByTheIcon},
    {"a press beside the panel of an app told its display by -display", DisplayFrom::argument, false,
     besideIt, besideIt, Outcome::closedByThePress},
    {"a left hand's press on the panel, dragged off it", DisplayFrom::environment, false, onThePanel,
     besideIt, Outcome::staysOpen, Hand::leftByDeviceMap},
    {"a left hand's press beside the panel, moved onto it", DisplayFrom::environment, false, besideIt,
     onThePanel, Outcome::closedByThePress, Hand::leftByCoreMap},
};

// The app on the test's desktop, with no window manager: nothing moves the focus but the test.
class AppOnTestDesktop : protected VantorTest::AppInTray {
protected:
    // The user's button maps, set before the app starts as the user's session sets them.
    bool useHand(Hand hand) {
        const bool core = hand == Hand::leftByCoreMap || hand == Hand::rightByBothMaps;
        const bool device = hand == Hand::leftByDeviceMap || hand == Hand::rightByBothMaps;
        return (!core || desktop->swapCoreButtons()) && (!device || desktop->swapXTestPointerButtons());
    }

    void startApp(DisplayFrom display) {
        QProcessEnvironment environment = appEnvironmentOnDesktop();
        QStringList arguments;
        if (display == DisplayFrom::argument) {
            environment.remove(QStringLiteral("DISPLAY"));
            arguments << QStringLiteral("-display") << xvfb.display();
        }
        // The watch's word on each press it finds on the panel.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                           environment.value(QStringLiteral("QT_LOGGING_RULES")) +
                               QStringLiteral("\ndev.vantor.app.popup.debug=true"));
        AppInTray::startApp(environment, arguments);
    }

    bool logged(const char* line, qsizetype from) const { return output.indexOf(line, from) >= 0; }

    void clickWith(uint8_t button, QPoint at) {
        desktop->moveTo(at);
        desktop->press(button);
        desktop->release(button);
        desktop->sync();
    }
};

class PanelOutsideClicksTest : public ::testing::TestWithParam<Case>, protected AppOnTestDesktop {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop()); }
};

TEST_P(PanelOutsideClicksTest, APressIsJudgedByWhereItWas) {
    const Case& c = GetParam();
    ASSERT_TRUE(useHand(c.hand));
    startApp(c.display);
    clickWith(firstButton(c.hand), trayIcon.center());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return panel().has_value(); }, 30s)) << output.toStdString();
    const QRect window = *panel();
    if (c.covered) {
        // Covered once the app is done showing the panel: its last step, taking the focus, follows its
        // raising the window, which would put the panel back above a window covering it before. By another
        // application's menu: the panel stays above an application's window, but not above a menu.
        ASSERT_TRUE(VantorTest::spinUntil([&] { return desktop->focusIsOnWindowOf(app.processId()); }, 10s))
            << output.toStdString();
        desktop->createMenu(coveringWindow(window));
    }

    const qsizetype from = output.size();
    {
        HeldStill held(app.processId());
        ASSERT_TRUE(held.waitStopped());
        desktop->moveTo(c.press(window));
        desktop->press(firstButton(c.hand));
        desktop->moveTo(c.then(window));
        desktop->release(firstButton(c.hand));
        desktop->sync();
    }

    const auto hidden = [&] {
        return !panel().has_value();
    };
    switch (c.outcome) {
    case Outcome::staysOpen:
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return logged("press on the panel", from) || logged("panel hidden", from); }, 10s))
            << output.toStdString();
        EXPECT_FALSE(logged("panel hidden", from)) << output.toStdString();
        EXPECT_TRUE(panel().has_value());
        // Still open, and no press beside it lingers: the tray's click closes it.
        activate(trayIcon.center());
        EXPECT_TRUE(
            VantorTest::spinUntil([&] { return logged("panel hidden: tray icon clicked", from); }, 10s))
            << output.toStdString();
        break;
    case Outcome::closedByThePress:
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] { return logged("panel hidden: a press elsewhere", from) && hidden(); }, 10s))
            << output.toStdString();
        break;
    case Outcome::closedOnceByTheIcon:
        // Whichever of the press and the tray's click the app meets first closes it; the other is left alone.
        EXPECT_TRUE(VantorTest::spinUntil(
            [&] {
                desktop->pump();
                return logged("tray click left alone", from) ||
                       logged("panel hidden: tray icon clicked", from);
            },
            10s))
            << output.toStdString();
        EXPECT_TRUE(VantorTest::spinUntil(hidden, 10s)) << output.toStdString();
        EXPECT_EQ(output.count("panel shown"), 1) << output.toStdString();
        break;
    }
}

// The card's shadow, where a compositor shows one, is only drawn: the pointer over it is over the window
// beneath, and a press there goes to that window (and puts the panel away, as any press beside it).
class PanelShadowTest : public ::testing::Test, protected AppOnTestDesktop {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop()); }
    void buttonElsewhere(xcb_window_t window, bool pressed, QPoint) override {
        if (pressed && window == beneath)
            ++pressesBeneath;
    }

    xcb_window_t beneath = XCB_NONE;
    int pressesBeneath = 0;
};

TEST_F(PanelShadowTest, ThePointerAndAPressOnTheShadowReachTheWindowBeneath) {
    // Another application's window where the panel opens, beneath it.
    beneath = desktop->createWindow(QRect(1300, 27, 620, 900), false);
    startApp(DisplayFrom::environment);
    clickWith(1, trayIcon.center());
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 30s))
        << output.toStdString();
    const QRect window = *panel();
    const xcb_window_t panelWindow = desktop->shownWindowIdOf(app.processId());
    // The card's surface starts past the room for its shadow on each side.
    constexpr int shadow = 18;
    const int y = window.y() + 100;
    const auto under = [&](int x) {
        desktop->moveTo(QPoint(x, y));
        desktop->sync();
        return desktop->windowUnderPointer();
    };
    EXPECT_EQ(under(window.x() + shadow + 2), panelWindow) << "on the card, by its left edge";
    EXPECT_EQ(under(window.right() - shadow - 2), panelWindow) << "on the card, by its right edge";
    for (const int beside : {5, 10, 15}) {
        EXPECT_EQ(under(window.x() + shadow - beside), beneath) << beside << " px left of the card";
        EXPECT_EQ(under(window.right() - shadow + beside), beneath) << beside << " px right of the card";
    }

    const qsizetype from = output.size();
    clickWith(1, QPoint(window.x() + shadow - 10, y));
    EXPECT_TRUE(VantorTest::spinUntil(
        [&] {
            desktop->pump();
            return pressesBeneath > 0 && logged("panel hidden: a press elsewhere", from) &&
                   !panel().has_value();
        },
        10s))
        << pressesBeneath << " presses beneath; " << output.toStdString();
}

// A button held down on the panel as the focus leaves it: at a focus loss the app counts the buttons down as
// the press that took the focus away, so the tray's click leaves the panel closed until that button goes up,
// whichever button of whichever hand it is.
enum class Held { first, third };

// What comes after the release.
enum class Then {
    clickOnTheIcon, // with the hand's first button: a new press, then the tray's click
    activation,     // the tray's activation with no press, as from the keyboard
};

struct HeldCase {
    const char* name;
    Hand hand;
    Held held;
    Then then;
};

const HeldCase heldCases[] = {
    {"a right hand's first button, then an activation", Hand::right, Held::first, Then::activation},
    {"a left hand's third button by the core map, then a click on the icon", Hand::leftByCoreMap, Held::third,
     Then::clickOnTheIcon},
    {"a left hand's first button by the core map, then an activation", Hand::leftByCoreMap, Held::first,
     Then::activation},
    {"a left hand's third button by the pointer's map, then a click on the icon", Hand::leftByDeviceMap,
     Held::third, Then::clickOnTheIcon},
    {"a left hand's first button by the pointer's map, then an activation", Hand::leftByDeviceMap,
     Held::first, Then::activation},
    {"a right hand's third button by both maps, then a click on the icon", Hand::rightByBothMaps, Held::third,
     Then::clickOnTheIcon},
};

class PanelHeldAsFocusLeavesTest : public ::testing::TestWithParam<HeldCase>, protected AppOnTestDesktop {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop()); }
};

TEST_P(PanelHeldAsFocusLeavesTest, TheReleaseLetsTheTrayOpenThePanelAgain) {
    const HeldCase& c = GetParam();
    ASSERT_TRUE(useHand(c.hand));
    startApp(DisplayFrom::environment);
    const uint8_t first = firstButton(c.hand);
    const uint8_t held = c.held == Held::first ? first : thirdButton(c.hand);
    clickWith(first, trayIcon.center());
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] { return panel().has_value() && desktop->focusIsOnWindowOf(app.processId()); }, 30s))
        << output.toStdString();
    const QRect window = *panel();
    const xcb_window_t elsewhere = desktop->createWindow(QRect(bareDesktop, QSize(200, 100)), false);

    qsizetype from = output.size();
    desktop->moveTo(onThePanel(window));
    desktop->press(held);
    desktop->sync();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return logged("press on the panel", from); }, 10s))
        << output.toStdString();
    desktop->focus(elsewhere);
    ASSERT_TRUE(VantorTest::spinUntil(
        [&] {
            return logged("panel hidden: another window took the keyboard", from) && !panel().has_value();
        },
        10s))
        << output.toStdString();
    desktop->release(held);
    desktop->sync();

    from = output.size();
    switch (c.then) {
    case Then::clickOnTheIcon:
        clickWith(first, trayIcon.center());
        break;
    case Then::activation:
        // An activation within a moment of the click that hid the panel counts as that click's: this one
        // comes once the app is done with the click, its button up, and no longer watches the presses.
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return logged("presses beside the panel no longer watched", from); }, 10s))
            << output.toStdString();
        activate(trayIcon.center());
        break;
    }
    EXPECT_TRUE(VantorTest::spinUntil([&] { return panel().has_value(); }, 10s)) << output.toStdString();
    EXPECT_FALSE(logged("tray click left alone", from)) << output.toStdString();
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}
void PrintTo(const HeldCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Presses, PanelOutsideClicksTest, ::testing::ValuesIn(cases),
                         VantorTest::caseName<Case>);
INSTANTIATE_TEST_SUITE_P(Presses, PanelHeldAsFocusLeavesTest, ::testing::ValuesIn(heldCases),
                         VantorTest::caseName<HeldCase>);

} // namespace OutsideClicksOnXServer
