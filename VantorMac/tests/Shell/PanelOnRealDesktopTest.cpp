// The popup on a desktop as a user has it: a real reparenting window manager (xfwm4 or openbox), a compositor
// drawing the screen (xfwm4's own, or picom with the example settings of its package or with its defaults) or
// none, a bar with the tray icon at the top or the bottom of the screen, the app drawing with its default
// render loop and backend, at Qt's own scale or at 1.5. The panel opens, shows the error banner, goes to the
// permission screen and back (by Esc and by its 返回), to the environment check and back, loses the banner,
// asks its two questions, each answered 取消 by a click, is put away and opened again; with the fade, and
// with reduced motion.
//
// What the screen shows is read back from the root window, after the compositor: after each frame the app
// drew, at each change of the geometry of its window or of the manager's frame around it, and every few
// milliseconds between them, since the manager and the compositor draw on their own time. Every picture is
// the desktop as it was (before the first frame and after the panel went away), or a whole card at the edge
// next to the icon, exactly as the app drew it, with the desktop beyond it. Without a compositor, the
// manager's frame follows the window's shape some milliseconds after it; until it did, the panel's own colour
// may show beyond the card, and only then.

#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/ScreenRecorder.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QtQuickTest/quicktest.h>

#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace RealDesktopTest {

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::Compositor;
using VantorTest::rectText;
using VantorTest::WindowManager;

const QSize screenSize(1920, 1080);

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
    {"OpenboxBottomBarWithoutCompositor", WindowManager::openbox, Compositor::none, true, false},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

// What the app drew in one frame: the window's pixels, and what the item tree held as it was synchronised
// (in the window's device-independent pixels).
struct Frame {
    // The step the item tree was in as the frame was synchronised, and whether the step had been taken by
    // then (what the user or the app did shows in the tree).
    int step = 0;
    bool taken = false;
    VantorTest::RowPicture picture;
    QSizeF window;
    QRectF surface;
    std::vector<QRectF> pages;
    // What lies on the window's overlay and shows: questions, the layer that dims the panel under one, menus,
    // tool tips.
    std::vector<QRectF> overlay;
    int contentHeight = 0;
    bool fading = false;
    int pagesThere = 0;
    // The opacity of the page of the screen shown (during a change, the incoming one).
    qreal incoming = 0;
};

// What shows on the window's overlay, in the scene: the popups whole, and what plain items that only hold
// others (the layer that dims the panel under a question) hold.
void shownIn(QQuickItem* item, std::vector<QRectF>& shown) {
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    if (std::strcmp(item->metaObject()->className(), "QQuickItem") == 0) {
        for (QQuickItem* child : item->childItems())
            shownIn(child, shown);
    } else if (item->width() > 0 && item->height() > 0) {
        shown.push_back(item->mapRectToScene(item->boundingRect()));
    }
}
std::vector<QRectF> shownOnOverlay(QQuickWindow& window) {
    std::vector<QRectF> shown;
    for (QQuickItem* layer : window.contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay"))
            continue;
        for (QQuickItem* item : layer->childItems())
            shownIn(item, shown);
    }
    return shown;
}

// The lines the app logs that say its frames waited for the window manager in vain: a manager that answers
// and follows the window's shape never makes a wait run out.
std::atomic<int> g_waitsInVain{0};
QtMessageHandler g_previousHandler = nullptr;
void countWaitsInVain(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("panel frames: waited")))
        ++g_waitsInVain;
    g_previousHandler(type, context, message);
}

// The app's panel on a real desktop, its frames and what the screen shows from its opening on.
class RealDesktop : public VantorTest::PanelOnXServer {
protected:
    void SetUp() override {
        VantorTest::PanelOnXServer::SetUp();
        g_previousHandler = qInstallMessageHandler(countWaitsInVain);
    }
    void TearDown() override {
        recorder.reset();
        qInstallMessageHandler(g_previousHandler);
        VantorTest::PanelOnXServer::TearDown();
    }

    // Runs the test again in a child on an X server with the desktop `d` describes, and says so; in the
    // child, where it does its work, says no.
    static bool runOnXServer(const Desktop& d) {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return false;
        VantorTest::XServerSetup setup;
        setup.manager = d.manager;
        setup.compositor = d.compositor;
        setup.softwareRenderer = false;
        setup.scale = d.scale;
        VantorTest::runCurrentTestOnXServer(screenSize, setup);
        return true;
    }

    // The device pixels `logical` of Qt's pixels make on the screen.
    int px(qreal logical) const { return qRound(logical * ratio); }
    // At a fractional scale an edge of the card falls between two pixels: its outline's row, found by its
    // colour, may be the one beside.
    bool near(qreal a, qreal b) const { return std::abs(a - b) <= (ratio == std::floor(ratio) ? 0.0 : 1.5); }

    // The card a picture shows, by its outline, plain or dimmed under a question.
    VantorTest::CardRows cardOf(const VantorTest::RowPicture& picture) const {
        return VantorTest::cardRowsOf(picture, windowColor.rgb());
    }

    // The desktop: a picture on its background, the bar with the tray icon (whose room the window manager
    // takes out of the free area), the pointer on the icon.
    void setUpRealDesktop(const Desktop& d) {
        desktopCase = d;
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWallpaper();
        const QRect bar = d.bottomBar ? QRect(0, 1040, 1920, 40) : QRect(0, 0, 1920, 27);
        desktop->createBar(bar, !d.bottomBar);
        QScreen* screen = QGuiApplication::primaryScreen();
        ratio = screen->devicePixelRatio();
        ASSERT_TRUE(VantorTest::spinUntil(
            [&] { return screen->availableGeometry().height() < screen->geometry().height(); }, 10s))
            << rectText(screen->availableGeometry());
        icon = QPoint(1792, bar.center().y());
        const QPoint logicalIcon(qRound(icon.x() / ratio), qRound(icon.y() / ratio));
        QCursor::setPos(logicalIcon);
        ASSERT_TRUE(VantorTest::spinUntil([&] { return QCursor::pos() == logicalIcon; }, 10s));
    }

    // Records from the moment the window is about to map: the screen in its columns, and each frame.
    void record() {
        QObject::connect(
            panel, &QQuickWindow::afterSynchronizing, panel,
            [this] {
                // The GUI thread waits meanwhile: the item tree holds still.
                const std::lock_guard lock(framesMutex);
                synced = Frame{};
                synced.step = step;
                synced.taken = takenStep == step;
                synced.window = root->size();
                synced.surface = surface->mapRectToScene(surface->boundingRect());
                synced.contentHeight = qCeil(root->implicitHeight());
                synced.fading = stack->property("fading").toBool();
                synced.pages = pagesDrawn();
                synced.overlay = shownOnOverlay(*panel);
                // The pages there, the incoming one too while it is readied.
                for (QQuickItem* loader : stack->childItems())
                    synced.pagesThere += loader->property("item").value<QQuickItem*>() ? 1 : 0;
                if (auto* current = stack->property("current").value<QQuickItem*>())
                    synced.incoming = current->opacity();
            },
            Qt::DirectConnection);
        QObject::connect(
            panel, &QQuickWindow::frameSwapped, panel,
            [this] {
                if (!recorder)
                    return;
                // Once the server has what the swap sent.
                VantorTest::waitForServer(x11->connection());
                Frame frame;
                {
                    const std::lock_guard lock(framesMutex);
                    frame = synced;
                }
                frame.picture = recorder->readWindow("frame");
                recorder->snap("after-frame");
                const std::lock_guard lock(framesMutex);
                frames.push_back(std::move(frame));
            },
            Qt::DirectConnection);
        showFilter = std::make_unique<VantorTest::WindowEvents>(std::vector{QEvent::Show}, [this] {
            if (recorder)
                return;
            // Not mapped yet: what the screen shows now is the desktop beneath. The window's columns, in the
            // server's pixels.
            const QRect strip(px(panel->x()), 0, px(panel->width()), screenSize.height());
            const int radius = margin > 0 ? 12 : 0;
            VantorTest::CardColumns columns;
            columns.outline = px(margin + stack->parentItem()->x() - 2);
            columns.innerLeft = px(margin + radius);
            columns.innerRight = strip.width() - px(margin + radius);
            recorder = std::make_unique<VantorTest::ScreenRecorder>(qEnvironmentVariable("DISPLAY"), strip,
                                                                    columns, this->window);
            desktopRows = recorder->snapDesktop().rows;
            recorder->start();
        });
        panel->installEventFilter(showFilter.get());
    }

    std::vector<Frame> framesSoFar() {
        const std::lock_guard lock(framesMutex);
        return frames;
    }

    // What the step's action changed shows in the item tree: the frames synchronised from now on show it, and
    // one more is asked for, since nothing may have changed on the screen.
    void takeStep() {
        {
            const std::lock_guard lock(framesMutex);
            takenStep = step;
        }
        panel->update();
    }

    // The step's last frame is shown whole, as tall as the content, where it stays, and nothing moves.
    // Once settled, the step is done: a frame may follow that draws the same again, as a layout finishes.
    bool waitUntilSettled() {
        bool reached = false;
        return VantorTest::spinUntil(
            [&] {
                lastUnsettled = unsettled();
                reached = reached || lastUnsettled.empty();
                return reached;
            },
            20s);
    }
    // Why not yet.
    std::string unsettled() {
        if (QQuickTest::qIsPolishScheduled(panel) || stack->property("changing").toBool() || !recorder)
            return "laying out, or changing screens";
        const std::vector<Frame> all = framesSoFar();
        if (all.empty() || all.back().step != step || !all.back().taken)
            return "no frame since the step was taken";
        const Frame& last = all.back();
        if (last.fading || last.pages.size() != 1)
            return "the last frame is of the fade";
        const VantorTest::CardRows drawn = cardOf(last.picture);
        if (drawn.top < 0 || !near(drawn.height(), (last.contentHeight - 2 * margin) * ratio) ||
            last.contentHeight != qCeil(root->implicitHeight()))
            return "the last frame's card " + std::to_string(drawn.top) + ".." +
                   std::to_string(drawn.bottom) + " is not the content's " +
                   std::to_string(qCeil(root->implicitHeight()));
        // The screen shows it, with nothing but the desktop beyond.
        const VantorTest::RowPicture now = recorder->snap("settle");
        const VantorTest::CardRows shown = cardOf(now);
        if (shown.top < 0 || shown.height() != drawn.height() ||
            VantorTest::cardSignature(now, shown) != VantorTest::cardSignature(last.picture, drawn))
            return "the screen shows another card than the last frame's";
        for (int y = 0; y < int(now.rows.size()); ++y) {
            if ((y < shown.top - px(margin) || y > shown.bottom + px(margin + shadowDrop)) &&
                now.rows[y] != desktopRows[y])
                return "row " + std::to_string(y) + " beyond the card is not the desktop";
        }
        return {};
    }

    // Each frame the app drew is a whole card at the window's edge next to the icon, its pages whole on it
    // and kept to that edge (the panel's padding from it), and all that shows on the window's overlay lies on
    // the card. Returns the cards drawn, as their signatures.
    std::unordered_set<uint64_t> expectEveryFrameWhole(const std::vector<Frame>& all) {
        const Desktop& d = desktopCase;
        const qreal padding = stack->parentItem()->x();
        std::unordered_set<uint64_t> drawn;
        for (size_t i = 0; i < all.size(); ++i) {
            const Frame& f = all[i];
            SCOPED_TRACE("frame " + std::to_string(i) + " of step " + std::to_string(f.step) + " at " +
                         rectText(f.picture.geometry));
            // Drawn as the window went away: never shown.
            if (f.picture.rows.empty())
                continue;
            const VantorTest::CardRows card = cardOf(f.picture);
            if (card.top < 0) {
                ADD_FAILURE() << "no card";
                continue;
            }
            const int fromEdge = d.bottomBar ? f.picture.geometry.height() - 1 - card.bottom : card.top;
            EXPECT_TRUE(near(fromEdge, px(margin)))
                << "the card " << fromEdge << " px away from the window's edge next to the icon";
            EXPECT_EQ(d.bottomBar ? f.window.height() - f.surface.bottom() : f.surface.top(), margin)
                << "the card in the item tree away from the window's edge next to the icon";
            EXPECT_TRUE(near(card.height(), f.surface.height() * ratio))
                << card.height() << " rows for a card of " << f.surface.height();
            drawn.insert(VantorTest::cardSignature(f.picture, card));
            for (const QRectF& page : f.pages) {
                EXPECT_TRUE(f.surface.contains(page))
                    << "a page cut by the card: page " << rectText(page.toRect()) << " on "
                    << rectText(f.surface.toRect());
                const qreal fromCardEdge =
                    d.bottomBar ? f.surface.bottom() - page.bottom() : page.top() - f.surface.top();
                EXPECT_EQ(fromCardEdge, padding) << "a page away from the edge next to the icon";
            }
            for (const QRectF& item : f.overlay) {
                EXPECT_TRUE(f.surface.contains(item))
                    << rectText(item.toRect()) << " on the overlay, beyond the card "
                    << rectText(f.surface.toRect());
            }
        }
        return drawn;
    }

    // What the screen showed: the desktop where `desktopAllowed` says it may (before the first frame of an
    // opening, once the panel went away), else the card as the app drew it (`drawn`), its edge next to the
    // icon where it stays, and beyond it the desktop; without a compositor, the panel's colour too while the
    // manager's frame had not yet taken up the window's last change of shape.
    void expectEveryPictureWhole(const std::unordered_set<uint64_t>& drawn,
                                 const std::function<bool(int step, bool cardShownInStep)>& desktopAllowed) {
        const Desktop& d = desktopCase;
        const std::vector<VantorTest::RowPicture> pictures = recorder->pictures();
        const VantorTest::CardRows settledCard = cardOf(pictures.back());
        ASSERT_GE(settledCard.top, 0) << "the last picture shows no card";
        const int stays = d.bottomBar ? settledCard.bottom : settledCard.top;
        const std::vector<uint32_t> plainRow(size_t(recorder->strip().width()),
                                             windowColor.rgb() & 0xffffffu);
        const uint64_t plain = VantorTest::hashPixels(plainRow.data(), int(plainRow.size()));
        int faults = 0;
        int plainBetweenShapes = 0;
        std::map<int, bool> shownInStep;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const VantorTest::RowPicture& p = pictures[i];
            const std::string where = "picture " + std::to_string(i) + " (" + p.when + ", step " +
                                      std::to_string(p.step) + ", " + std::to_string(p.at.count() / 1000) +
                                      " us)";
            if (p.rows == desktopRows) {
                if (!desktopAllowed(p.step, shownInStep[p.step]) && ++faults <= 12)
                    ADD_FAILURE() << where << ": the desktop alone while the panel shows";
                continue;
            }
            shownInStep[p.step] = true;
            const VantorTest::CardRows card = cardOf(p);
            std::string fault;
            if (card.top < 0) {
                fault = "no card, and not the desktop";
            } else if (!near(d.bottomBar ? card.bottom : card.top, stays)) {
                fault = "the card's edge next to the icon at " +
                        std::to_string(d.bottomBar ? card.bottom : card.top) + ", not " +
                        std::to_string(stays);
            } else if (!drawn.count(VantorTest::cardSignature(p, card))) {
                fault = "rows " + std::to_string(card.top) + ".." + std::to_string(card.bottom) +
                        ": not a card the app drew";
            } else {
                for (int y = 0; y < int(p.rows.size()); ++y) {
                    const bool beyond =
                        y < card.top - px(margin) || y > card.bottom + px(margin + shadowDrop);
                    if (!beyond || p.rows[y] == desktopRows[y])
                        continue;
                    if (!d.composited() && p.rows[y] == plain && p.betweenShapes) {
                        ++plainBetweenShapes;
                        continue;
                    }
                    fault =
                        "row " + std::to_string(y) + " beyond the card " + std::to_string(card.top) + ".." +
                        std::to_string(card.bottom) +
                        (p.rows[y] == plain ? " is the panel's colour, and the manager's frame had taken up "
                                              "the window's shape"
                                            : " is neither the desktop nor the panel's colour");
                    break;
                }
            }
            if (!fault.empty() && ++faults <= 12)
                ADD_FAILURE() << where << ": " << fault;
        }
        EXPECT_EQ(faults, 0) << "of " << pictures.size() << " pictures, " << recorder->reads() << " reads";
        if (plainBetweenShapes)
            std::cout << plainBetweenShapes
                      << " rows of the panel's colour beyond the card, before the frame "
                      << "followed the window's shape\n";
    }

    // Whether the window manager handles the window: frames it, or lists it among the windows it manages,
    // which task lists and pagers show.
    bool managed() {
        xcb_connection_t* c = x11->connection();
        const VantorTest::XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree || tree->parent != tree->root)
            return true;
        const VantorTest::XReply<xcb_get_property_reply_t> clients(xcb_get_property_reply(
            c,
            xcb_get_property(c, 0, tree->root, VantorTest::atomNamed(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW,
                             0, 1024),
            nullptr));
        if (!clients)
            return false;
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(clients.get()));
        const int count = xcb_get_property_value_length(clients.get()) / 4;
        return std::find(ids, ids + count, window) != ids + count;
    }

    Desktop desktopCase{};
    qreal ratio = 1;
    QPoint icon; // in the server's pixels
    std::string lastUnsettled;
    // The last step whose action shows in the item tree; frames synchronised since then show it.
    int takenStep = -1;
    std::unique_ptr<VantorTest::ScreenRecorder> recorder;
    std::unique_ptr<VantorTest::WindowEvents> showFilter;
    std::vector<uint64_t> desktopRows;
    std::mutex framesMutex;
    Frame synced;
    std::vector<Frame> frames;
};

class PanelOnRealDesktopTest : public RealDesktop, public ::testing::WithParamInterface<Desktop> {};

TEST_P(PanelOnRealDesktopTest, EveryPictureOnTheScreenIsTheDesktopOrAWholeCardByTheIcon) {
    const Desktop& d = GetParam();
    if (runOnXServer(d))
        return;
    ASSERT_NO_FATAL_FAILURE(setUpRealDesktop(d));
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
    // Each step: what the user or the app does, and what the panel's model holds once it was taken.
    struct Step {
        const char* name;
        std::function<void()> take;
        std::function<bool()> taken;
    };
    const auto on = [&](Screen screen) -> std::function<bool()> {
        return [&model, screen] {
            return model.screen() == screen;
        };
    };
    const std::function<bool()> focused = [&] {
        return panel->isActive();
    };
    const std::function<bool()> banner = [&] {
        return model.hasErrorMessage();
    };
    const std::function<bool()> noBanner = [&] {
        return !model.hasErrorMessage();
    };
    // A question shows, or none does and the panel still shows.
    const auto question = [&](bool open) -> std::function<bool()> {
        return [&, open] {
            return !controlCentre("vantor.dialogCancel").isNull() == open && panel->isVisible() &&
                   !shownOnOverlay(*panel).empty() == open;
        };
    };
    const std::vector<Step> steps = {
        {"the panel opens", [&] { lifecycle->tray()->togglePanel(); }, focused},
        {"the banner comes", [&] { model.openLogs(); }, banner},
        {"to the permission screen", [&] { model.selectScreen(Screen::permissions); },
         on(Screen::permissions)},
        {"back by Esc", [&] { desktop->typeKey(XK_Escape); }, on(Screen::status)},
        {"to the permission screen again", [&] { model.selectScreen(Screen::permissions); },
         on(Screen::permissions)},
        {"back by its 返回", [&] { clickOn("vantor.back"); }, on(Screen::status)},
        {"to the environment check", [&] { model.selectScreen(Screen::setup); }, on(Screen::setup)},
        {"back by Esc again", [&] { desktop->typeKey(XK_Escape); }, on(Screen::status)},
        {"the banner goes by its 关闭", [&] { clickOn("vantor.errorClose"); }, noBanner},
        {"the unbind question", [&] { panel->presenter()->perform(PanelLogic::Action::askUnbind); },
         question(true)},
        {"its 取消", [&] { clickOn("vantor.dialogCancel"); }, question(false)},
        {"the replace-account question", [&] { model.setAccountReplacementPending(true); }, question(true)},
        {"its 取消 too", [&] { clickOn("vantor.dialogCancel"); }, question(false)},
    };
    const int firstQuestion = 9;
    std::vector<int> heights;
    const auto crossFadeDrawn = [&] {
        const std::vector<Frame> all = framesSoFar();
        return !all.empty() && all.back().step == step && all.back().pages.size() == 2;
    };
    for (step = 0; step < int(steps.size()); ++step) {
        const Step& s = steps[size_t(step)];
        SCOPED_TRACE(s.name);
        if (recorder)
            recorder->setStep(step);
        ASSERT_NO_FATAL_FAILURE(s.take());
        ASSERT_TRUE(VantorTest::spinUntil(s.taken, 20s));
        takeStep();
        if (!d.reduceMotion && step >= 2 && step <= 7) {
            ASSERT_TRUE(VantorTest::spinUntil([&] { return crossFadeDrawn(); }, 20s))
                << "a frame of the fade";
            fade->setProperty("paused", false);
        }
        ASSERT_TRUE(waitUntilSettled()) << lastUnsettled << "; " << framesSoFar().size() << " frames, "
                                        << recorder->pictures().size() << " pictures";
        heights.push_back(framesSoFar().back().contentHeight);
        if (step == 0) {
            EXPECT_FALSE(managed())
                << "the window manager frames the panel, lists it for task lists and pagers";
        }
    }
    // The premise: each step changed the panel's height, a screen change one way and back the other; a
    // question changes nothing of the panel's size.
    ASSERT_EQ(heights.size(), steps.size());
    EXPECT_LT(heights[0], heights[1]);
    EXPECT_NE(heights[1], heights[2]);
    EXPECT_EQ(heights[1], heights[3]);
    EXPECT_EQ(heights[2], heights[4]);
    EXPECT_EQ(heights[1], heights[5]);
    EXPECT_NE(heights[1], heights[6]);
    EXPECT_EQ(heights[1], heights[7]);
    EXPECT_EQ(heights[0], heights[8]);
    for (size_t i = firstQuestion; i < heights.size(); ++i)
        EXPECT_EQ(heights[i], heights[0]);

    // Put away by Esc on the status screen, and opened again.
    const int putAway = step;
    recorder->setStep(step);
    desktop->typeKey(XK_Escape);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !panel->isVisible(); }, 20s));
    ASSERT_TRUE(VantorTest::spinUntil([&] { return recorder->snap("hidden").rows == desktopRows; }, 20s))
        << "the desktop shows again once the panel went away";
    const int reopened = ++step;
    recorder->setStep(step);
    // By a click on the icon again.
    const QPoint logicalIcon(qRound(icon.x() / ratio), qRound(icon.y() / ratio));
    QCursor::setPos(logicalIcon);
    ASSERT_TRUE(VantorTest::spinUntil([&] { return QCursor::pos() == logicalIcon; }, 10s));
    lifecycle->tray()->togglePanel();
    takeStep();
    ASSERT_TRUE(waitUntilSettled()) << lastUnsettled;
    recorder->stop();

    const std::vector<Frame> all = framesSoFar();
    const std::unordered_set<uint64_t> drawn = expectEveryFrameWhole(all);
    std::map<int, int> crossFading;
    std::map<int, int> questionShown;
    for (const Frame& f : all) {
        crossFading[f.step] += f.pages.size() > 1 ? 1 : 0;
        questionShown[f.step] += f.overlay.empty() ? 0 : 1;
    }
    for (const int changeStep : {2, 3, 4, 5, 6, 7})
        EXPECT_EQ(crossFading[changeStep] > 0, !d.reduceMotion) << "step " << changeStep;
    for (const int questionStep : {firstQuestion, firstQuestion + 2})
        EXPECT_GT(questionShown[questionStep], 0)
            << "no frame of step " << questionStep << " drew its question";
    // A change of screens draws its incoming page once, unseen, at the size the panel had, before the panel
    // takes its new size; where it grows, the first frame at the new size already shows the incoming page:
    // fading in, or whole with reduced motion. The first changes to each screen are its first showing since
    // the app started.
    for (const int changeStep : {2, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE("step " + std::to_string(changeStep));
        const auto ofStep = [&](const Frame& f) {
            return f.step == changeStep;
        };
        const auto first = std::find_if(all.begin(), all.end(), ofStep);
        ASSERT_NE(first, all.end());
        ASSERT_NE(first, all.begin());
        const int before = std::prev(first)->contentHeight;
        const auto resized = std::find_if(
            first, all.end(), [&](const Frame& f) { return ofStep(f) && f.contentHeight != before; });
        ASSERT_NE(resized, all.end());
        const auto readied = std::find_if(
            first, resized, [](const Frame& f) { return f.pagesThere == 2 && f.pages.size() == 1; });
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

    EXPECT_EQ(g_waitsInVain, 0) << "the frames waited for the window manager in vain";

    // The desktop shows before the first frame of an opening, and once the panel went away.
    expectEveryPictureWhole(drawn, [&](int pictureStep, bool cardShownInStep) {
        return pictureStep == putAway || ((pictureStep == 0 || pictureStep == reopened) && !cardShownInStep);
    });
    panel->hide();
}

INSTANTIATE_TEST_SUITE_P(Desktops, PanelOnRealDesktopTest, ::testing::ValuesIn(desktops),
                         [](const ::testing::TestParamInfo<Desktop>& param) {
                             return std::string(param.param.name);
                         });

} // namespace RealDesktopTest
