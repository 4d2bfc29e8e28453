// The popup on a desktop as a user has it (see RealDesktop.h): xfwm4 or openbox, with a compositor drawing
// the screen (xfwm4's own, or picom with the example settings of its package or with its defaults) or without
// one, a bar with the tray icon at the top or the bottom of the screen, the app drawing with its default
// render loop and backend, at Qt's own scale or at a fractional one. The panel opens, and the pointer goes
// and presses beyond the card; it opens again, shows the error banner, goes to the permission screen and back
// (by Esc and by its 返回), to the environment check and back, to the permission screen once more, where the
// banner goes just as the card shrinks to the page (the next frame due at once, while the one before is still
// on its way, as on a busy core: the card shrinks twice, frame after frame), and back, asks its two
// questions, each answered 取消 by a click, is put away by Esc and opened again, and the pointer goes and
// presses beyond the card once more; then it opens from the tray's menu, and once more. With the fade, and
// with reduced motion.
//
// Every picture of the whole screen is the desktop as it was (before the first frame of an opening and after
// the panel went away), or a whole card at the edge next to the icon, exactly as the app drew it, with the
// desktop beyond it. Wherever the card is not, the application's window beneath the panel's room gets the
// pointer: it hears the pointer come in, and a press there reaches it and puts the panel away.

#include "VantorMac/tests/Shell/RealDesktop.h"
#include "tests/support/CaseName.h"

#include <X11/keysym.h>

#include <atomic>
#include <memory>

namespace RealDesktopTest {

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::Compositor;
using VantorTest::WindowManager;

struct Desktop {
    const char* name;
    WindowManager manager;
    Compositor compositor;
    bool bottomBar;
    bool reduceMotion;
    double scale = 0;
    bool composited() const { return compositor != Compositor::none; }
};

const Desktop desktops[] = {
    {"Xfwm4TopBar", WindowManager::xfwm4, Compositor::xfwm4, false, false},
    {"Xfwm4TopBarReducedMotion", WindowManager::xfwm4, Compositor::xfwm4, false, true},
    {"Xfwm4BottomBar", WindowManager::xfwm4, Compositor::xfwm4, true, false},
    {"Xfwm4BottomBarReducedMotion", WindowManager::xfwm4, Compositor::xfwm4, true, true},
    {"Xfwm4TopBarWithoutCompositor", WindowManager::xfwm4, Compositor::none, false, false},
    {"Xfwm4TopBarWithoutCompositorReducedMotion", WindowManager::xfwm4, Compositor::none, false, true},
    {"Xfwm4BottomBarWithoutCompositor", WindowManager::xfwm4, Compositor::none, true, false},
    {"Xfwm4BottomBarWithoutCompositorReducedMotion", WindowManager::xfwm4, Compositor::none, true, true},
    {"Xfwm4TopBarAtOneAndAHalf", WindowManager::xfwm4, Compositor::xfwm4, false, false, 1.5},
    {"Xfwm4BottomBarWithoutCompositorAtOneAndAHalf", WindowManager::xfwm4, Compositor::none, true, false,
     1.5},
    {"OpenboxPicomExampleTopBar", WindowManager::openbox, Compositor::picomExample, false, false},
    {"OpenboxPicomExampleBottomBar", WindowManager::openbox, Compositor::picomExample, true, false},
    {"OpenboxPicomDefaultsTopBar", WindowManager::openbox, Compositor::picomDefaults, false, false},
    {"OpenboxPicomDefaultsBottomBar", WindowManager::openbox, Compositor::picomDefaults, true, false},
    {"OpenboxPicomDefaultsGlBottomBar", WindowManager::openbox, Compositor::picomDefaultsGl, true, false},
    {"OpenboxTopBarWithoutCompositor", WindowManager::openbox, Compositor::none, false, false},
    {"OpenboxBottomBarWithoutCompositor", WindowManager::openbox, Compositor::none, true, false},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

class PanelOnRealDesktopTest : public VantorTest::RealDesktop,
                               public ::testing::WithParamInterface<Desktop> {};

TEST_P(PanelOnRealDesktopTest,
       EveryPictureIsTheDesktopOrAWholeCardByTheIconAndBeyondItThePointerGoesBeneath) {
    const Desktop& d = GetParam();
    VantorTest::XServerSetup setup;
    setup.manager = d.manager;
    setup.compositor = d.compositor;
    setup.scale = d.scale;
    if (runOnXServer(setup))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpRealDesktop(d.bottomBar));
    ASSERT_NO_FATAL_FAILURE(launch());
    panel->presenter()->setReduceMotion(d.reduceMotion);
    ASSERT_EQ(margin > 0, d.composited()) << "a shadow where a compositor runs";
    // A fade is held at its start until a frame of it has been drawn, however slowly frames come.
    QObject* fade = PanelTest::holdFadeAtItsStart(root);
    ASSERT_NE(fade, nullptr);
    record();

    VantorModel& model = lifecycle->model();
    // Where the user finds a control: its centre, in the server's pixels.
    const auto controlCentre = [&](const char* name) {
        QQuickItem* control = PanelTest::findItem(panel->contentItem(), QString::fromLatin1(name));
        if (!control || !control->isVisible())
            return QPoint();
        const QPointF at = control->mapToGlobal(control->boundingRect().center());
        return QPoint(px(at.x()), px(at.y()));
    };
    const auto clickOn = [&](const char* name) {
        const QPoint at = controlCentre(name);
        ASSERT_FALSE(at.isNull()) << name;
        desktop->click(at);
    };
    // Opened by a click on the tray icon: the press, and then the tray's call, as a tray host makes it.
    const auto openByIcon = [&] {
        desktop->click(icon);
        lifecycle->tray()->togglePanel();
    };
    // Each step: what the user or the app does, what the panel's model holds once it was taken, and what the
    // step is: the panel opens (the desktop shows until its first card), goes (the desktop may show from the
    // start), changes screens with a fade, asks a question, or the pointer goes beyond the card.
    enum class Kind { shows, opens, goes, fades, asks, hovers };
    struct Step {
        const char* name;
        std::function<void()> take;
        std::function<bool()> taken;
        Kind kind = Kind::shows;
        // What the panel's model holds once the change of screens is over, where it changes on.
        std::function<bool()> over = nullptr;
    };
    const auto on = [&](Screen screen) -> std::function<bool()> {
        return [&model, screen] {
            return model.screen() == screen;
        };
    };
    const std::function<bool()> focused = [&] {
        return panel->isActive();
    };
    const std::function<bool()> gone = [&] {
        return !panel->isVisible();
    };
    const std::function<bool()> stillShown = [&] {
        return panel->isVisible();
    };
    const std::function<bool()> banner = [&] {
        return model.hasErrorMessage();
    };
    // Goes to the permission screen; once the first frame at the page's height (shorter) is synchronised, the
    // banner goes, and the next frame is due at once: synchronised while that frame is on its way, the app
    // taking up that frame's swap while the render thread draws the next one (as on a busy core, where the
    // render thread waits its turn). The card shrinks twice, in two frames one after the other.
    const auto toPermissionsLosingTheBanner = [&] {
        const int before = qCeil(root->implicitHeight());
        auto hook = std::make_shared<QMetaObject::Connection>();
        *hook = QObject::connect(
            panel, &QQuickWindow::afterSynchronizing, panel,
            [&, before, hook] {
                // The GUI thread waits meanwhile: the item tree holds still.
                if (stack->property("changing").toBool() || qCeil(root->implicitHeight()) >= before)
                    return;
                QObject::disconnect(*hook);
                QMetaObject::invokeMethod(
                    panel,
                    [&] {
                        model.clearError();
                        QEvent due(QEvent::UpdateRequest);
                        QCoreApplication::sendEvent(panel, &due);
                        // Synchronised: what came meanwhile (that frame's swap) is taken up at once, while
                        // the render thread draws the next frame.
                        QCoreApplication::sendPostedEvents(panel, QEvent::MetaCall);
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        model.selectScreen(Screen::permissions);
    };
    // A question shows, or none does and the panel still shows.
    const auto question = [&](bool open) -> std::function<bool()> {
        return [&, open] {
            return !controlCentre("vantor.dialogCancel").isNull() == open && panel->isVisible() &&
                   !VantorTest::shownOnOverlay(*panel).empty() == open;
        };
    };
    // The pointer over each point beyond the card, and then a press at the `pressAt`th.
    const auto hoverEverywhere = [&] {
        for (const Beyond& point : pointsBeyondCard())
            ASSERT_NO_FATAL_FAILURE(hoverBeyondCard(point));
    };
    const auto pressAt = [&](size_t which) {
        return [&, which] {
            ASSERT_NO_FATAL_FAILURE(pressBeyondCard(pointsBeyondCard().at(which)));
        };
    };
    const std::vector<Step> steps = {
        {"the panel opens", openByIcon, focused, Kind::opens},
        {"the pointer beyond the card", hoverEverywhere, stillShown, Kind::hovers},
        {"a press in the room beyond its far edge", pressAt(1), gone, Kind::goes},
        {"it opens again after a press elsewhere", openByIcon, focused, Kind::opens},
        {"the banner comes", [&] { model.openLogs(); }, banner},
        {"to the permission screen", [&] { model.selectScreen(Screen::permissions); },
         on(Screen::permissions), Kind::fades},
        {"back by Esc", [&] { desktop->typeKey(XK_Escape); }, on(Screen::status), Kind::fades},
        {"to the permission screen again", [&] { model.selectScreen(Screen::permissions); },
         on(Screen::permissions), Kind::fades},
        {"back by its 返回", [&] { clickOn("vantor.back"); }, on(Screen::status), Kind::fades},
        {"to the environment check", [&] { model.selectScreen(Screen::setup); }, on(Screen::setup),
         Kind::fades},
        {"back by Esc again", [&] { desktop->typeKey(XK_Escape); }, on(Screen::status), Kind::fades},
        {"to the permission screen once more, losing the banner as the card shrinks",
         toPermissionsLosingTheBanner, on(Screen::permissions), Kind::fades,
         [&] {
             return !model.hasErrorMessage();
         }},
        {"back by Esc once more", [&] { desktop->typeKey(XK_Escape); }, on(Screen::status), Kind::fades},
        {"the unbind question", [&] { panel->presenter()->perform(PanelLogic::Action::askUnbind); },
         question(true), Kind::asks},
        {"its 取消", [&] { clickOn("vantor.dialogCancel"); }, question(false)},
        {"the replace-account question", [&] { model.setAccountReplacementPending(true); }, question(true),
         Kind::asks},
        {"its 取消 too", [&] { clickOn("vantor.dialogCancel"); }, question(false)},
        {"put away by Esc", [&] { desktop->typeKey(XK_Escape); }, gone, Kind::goes},
        {"opened again by the icon", openByIcon, focused, Kind::opens},
        {"the pointer beyond the card again", hoverEverywhere, stillShown, Kind::hovers},
        {"a press in its shadow's band", pressAt(0), gone, Kind::goes},
        {"opened from the tray's menu",
         [&] {
             pointAt(icon);
             lifecycle->tray()->showPanel(true);
         },
         focused, Kind::opens},
        {"the pointer beyond the card once more", hoverEverywhere, stillShown, Kind::hovers},
        {"a press beside it", pressAt(2), gone, Kind::goes},
        {"opened once more by the icon", openByIcon, focused, Kind::opens},
    };
    std::map<int, int> heights;
    const auto crossFadeDrawn = [&] {
        const std::vector<VantorTest::DrawnFrame> all = framesSoFar();
        return !all.empty() && all.back().step == step && all.back().pages.size() == 2;
    };
    for (step = 0; step < int(steps.size()); ++step) {
        const Step& s = steps[size_t(step)];
        SCOPED_TRACE(s.name);
        if (recorder)
            recorder->setStep(step);
        ASSERT_NO_FATAL_FAILURE(s.take());
        ASSERT_TRUE(VantorTest::spinUntil(s.taken, 20s));
        if (s.kind == Kind::goes) {
            ASSERT_TRUE(waitUntilGone()) << "the desktop shows again once the panel went away";
            continue;
        }
        takeStep();
        if (!d.reduceMotion && s.kind == Kind::fades) {
            ASSERT_TRUE(VantorTest::spinUntil([&] { return crossFadeDrawn(); }, 20s))
                << "a frame of the fade";
            fade->setProperty("paused", false);
        }
        if (s.over) {
            ASSERT_TRUE(VantorTest::spinUntil(s.over, 20s));
        }
        ASSERT_TRUE(waitUntilSettled()) << lastUnsettled << "; " << framesSoFar().size() << " frames, "
                                        << recorder->pictures().size() << " pictures";
        heights[step] = framesSoFar().back().contentHeight;
        if (step == 0) {
            EXPECT_FALSE(managed())
                << "the window manager frames the panel, lists it for task lists and pagers";
        }
    }
    recorder->stop();
    // The premise: each step changed the panel's height, a screen change one way and back the other; a
    // question changes nothing of the panel's size; the pointer changes nothing.
    const int opened = 3;
    EXPECT_LT(heights[opened], heights[opened + 1]);
    EXPECT_NE(heights[opened + 1], heights[opened + 2]);
    EXPECT_EQ(heights[opened + 1], heights[opened + 3]);
    EXPECT_EQ(heights[opened + 2], heights[opened + 4]);
    EXPECT_EQ(heights[opened + 1], heights[opened + 5]);
    EXPECT_NE(heights[opened + 1], heights[opened + 6]);
    EXPECT_EQ(heights[opened + 1], heights[opened + 7]);
    EXPECT_LT(heights[opened + 8], heights[opened + 2]) << "the permission screen without the banner";
    EXPECT_EQ(heights[opened], heights[opened + 9]);
    for (const auto& [at, height] : heights) {
        if (at <= opened || at > opened + 8) {
            EXPECT_EQ(height, heights[opened]) << "step " << at;
        }
    }

    const std::vector<VantorTest::DrawnFrame> all = framesSoFar();
    const std::unordered_set<uint64_t> drawn = expectEveryFrameWhole(all);
    std::map<int, int> crossFading;
    std::map<int, int> questionShown;
    for (const VantorTest::DrawnFrame& f : all) {
        crossFading[f.step] += f.pages.size() > 1 ? 1 : 0;
        questionShown[f.step] += f.overlay.empty() ? 0 : 1;
    }
    for (int at = 0; at < int(steps.size()); ++at) {
        if (steps[size_t(at)].kind == Kind::fades) {
            EXPECT_EQ(crossFading[at] > 0, !d.reduceMotion) << "step " << at;
        }
        if (steps[size_t(at)].kind == Kind::asks) {
            EXPECT_GT(questionShown[at], 0) << "no frame of step " << at << " drew its question";
        }
    }
    // A change of screens draws its incoming page once, unseen, at the size the panel had, before the panel
    // takes its new size; where it grows, the first frame at the new size already shows the incoming page:
    // fading in, or whole with reduced motion. The first changes to each screen are its first showing since
    // the app started.
    for (int changeStep = 0; changeStep < int(steps.size()); ++changeStep) {
        if (steps[size_t(changeStep)].kind != Kind::fades)
            continue;
        SCOPED_TRACE("step " + std::to_string(changeStep));
        const auto ofStep = [&](const VantorTest::DrawnFrame& f) {
            return f.step == changeStep;
        };
        const auto first = std::find_if(all.begin(), all.end(), ofStep);
        ASSERT_NE(first, all.end());
        ASSERT_NE(first, all.begin());
        const int before = std::prev(first)->contentHeight;
        const auto resized = std::find_if(first, all.end(), [&](const VantorTest::DrawnFrame& f) {
            return ofStep(f) && f.contentHeight != before;
        });
        ASSERT_NE(resized, all.end());
        const auto readied = std::find_if(first, resized, [](const VantorTest::DrawnFrame& f) {
            return f.pagesThere == 2 && f.pages.size() == 1;
        });
        EXPECT_NE(readied, resized) << "no frame drew the incoming page before the panel took its size";
        if (resized->contentHeight > before) {
            if (d.reduceMotion) {
                EXPECT_EQ(resized->incoming, 1.0) << "the first frame at the new size";
            } else {
                EXPECT_TRUE(resized->fading && resized->pages.size() == 2)
                    << "the first frame at the new size";
                EXPECT_GT(resized->incoming, 0.0)
                    << "the first frame at the new size shows the old page alone";
            }
        }
    }

    // The desktop shows before the first frame of an opening, and once the panel went away.
    expectEveryPictureWhole(drawn, [&](int pictureStep, bool cardShownInStep) {
        const Kind kind = steps[size_t(std::min<int>(pictureStep, int(steps.size()) - 1))].kind;
        return kind == Kind::goes || (kind == Kind::opens && !cardShownInStep);
    });
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Desktops, PanelOnRealDesktopTest, ::testing::ValuesIn(desktops),
                         VantorTest::caseName<Desktop>);

// Opened by the icon as the app starts, while the permission check that decides the status screen's readiness
// line still runs (it answers once the opening has drawn a frame): the first card that shows is the whole
// one, the line on it, as tall as a later opening's, and no picture of the screen shows another card.
class PanelFirstOpenOnRealDesktopTest : public VantorTest::RealDesktop,
                                        public ::testing::WithParamInterface<Desktop> {};

TEST_P(PanelFirstOpenOnRealDesktopTest, TheFirstCardThatShowsIsAsWholeAsALaterOpeningsCard) {
    const Desktop& d = GetParam();
    VantorTest::XServerSetup setup;
    setup.manager = d.manager;
    setup.compositor = d.compositor;
    if (runOnXServer(setup))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpRealDesktop(d.bottomBar));
    // On the model's clock.
    constexpr std::chrono::milliseconds checkTakes = 2s;
    ASSERT_NO_FATAL_FAILURE(launch(checkTakes));
    ASSERT_TRUE(panel->viewModel()->permissionHint().isEmpty())
        << "the line is there before the check answered";
    record();
    // Frames drawn, shown or not.
    std::atomic<int> drawnFrames{0};
    QObject::connect(
        panel, &QQuickWindow::frameSwapped, panel, [&] { ++drawnFrames; }, Qt::DirectConnection);
    const auto openByIcon = [&] {
        desktop->click(icon);
        lifecycle->tray()->togglePanel();
    };
    const auto takeTo = [&](int next) {
        step = next;
        if (recorder)
            recorder->setStep(step);
    };

    openByIcon();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return drawnFrames > 0; }, 20s)) << "the opening drew no frame";
    advance(checkTakes);
    ASSERT_FALSE(panel->viewModel()->permissionHint().isEmpty()) << "the check answered without the line";
    takeStep();
    ASSERT_TRUE(waitUntilSettled()) << lastUnsettled;

    takeTo(1);
    desktop->typeKey(XK_Escape);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible(); }, 20s));
    ASSERT_TRUE(waitUntilGone()) << "the desktop shows again once the panel went away";

    takeTo(2);
    openByIcon();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return panel->isActive(); }, 20s));
    takeStep();
    ASSERT_TRUE(waitUntilSettled()) << lastUnsettled;
    recorder->stop();

    const std::vector<VantorTest::DrawnFrame> all = framesSoFar();
    const VantorTest::DrawnFrame& later = all.back();
    const int laterRows = cardOf(later.picture).height();
    for (size_t i = 0; i < all.size(); ++i) {
        const VantorTest::DrawnFrame& f = all[i];
        if (f.step != 0 || f.picture.rows.empty())
            continue;
        EXPECT_EQ(f.contentHeight, later.contentHeight)
            << "frame " << i << " of the first opening shows a panel of " << f.contentHeight
            << ", a later one " << later.contentHeight;
    }
    const std::vector<VantorTest::RowPicture> pictures = recorder->pictures();
    int cardsShown = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const VantorTest::RowPicture& p = pictures[i];
        if (p.step != 0 || p.rows == desktopRows)
            continue;
        ++cardsShown;
        EXPECT_EQ(cardOf(p).height(), laterRows)
            << "picture " << i << " (" << p.when << ") of the first opening shows a card of "
            << cardOf(p).height() << " rows, a later opening one of " << laterRows;
    }
    EXPECT_GT(cardsShown, 0) << "no picture of the first opening showed the card";
    // The desktop shows until the card does, and once the panel went away.
    expectEverythingWhole(
        [](int pictureStep, bool cardShownInStep) { return pictureStep == 1 || !cardShownInStep; });
    panel->hide();
}

const Desktop firstOpenDesktops[] = {
    {"Xfwm4TopBar", WindowManager::xfwm4, Compositor::xfwm4, false, false},
    {"Xfwm4BottomBarWithoutCompositor", WindowManager::xfwm4, Compositor::none, true, false},
    {"OpenboxPicomExampleBottomBar", WindowManager::openbox, Compositor::picomExample, true, false},
    {"OpenboxTopBarWithoutCompositor", WindowManager::openbox, Compositor::none, false, false},
};

INSTANTIATE_TEST_SUITE_P(Desktops, PanelFirstOpenOnRealDesktopTest, ::testing::ValuesIn(firstOpenDesktops),
                         VantorTest::caseName<Desktop>);

} // namespace RealDesktopTest
