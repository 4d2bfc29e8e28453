#pragma once

// The app's popup panel on the X server a shell test runs on (see runCurrentTestOnXServer): a desktop of the
// test's (a work area beside a bar, a compositor or none, the pointer on the tray icon), the app in its tray
// with a model of fakes, and everything the window shows from its opening on, as frames read back from the
// server as they are swapped and as the moments between a new geometry and the frame drawn for it.

#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelViewModel.h"

#include "VantorMac/tests/App/ModelTestSupport.h"
#include "VantorMac/tests/Shell/PanelFrames.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QSGRendererInterface>
#include <QScreen>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <QtQuickTest/quicktest.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace VantorTest {

// What the window showed once: a frame as it was swapped, or the window between a new geometry and the frame
// for it (the last frame, as the server keeps it, and what the server put where the window grew).
struct Shown {
    int step;
    bool betweenFrames;
    XPicture picture;
    // Of a frame: the card's surface and the pages on it (two while they cross-fade), in the window, in Qt's
    // pixels; the height the content asked for; whether the status screen's readiness hint was there.
    QRectF surface;
    std::vector<QRectF> pages;
    int contentHeight = 0;
    bool hint = false;
};

// Calls `call` at each event of the `types` a window gets, before the window itself handles it.
class WindowEvents : public QObject {
public:
    WindowEvents(std::vector<QEvent::Type> types, std::function<void()> call)
        : m_types(std::move(types)), m_call(std::move(call)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (std::find(m_types.begin(), m_types.end(), event->type()) != m_types.end())
            m_call();
        return QObject::eventFilter(watched, event);
    }

private:
    std::vector<QEvent::Type> m_types;
    std::function<void()> m_call;
};

// The app's panel on the X server this program runs on: the desktop, the app with its model, and everything
// the window shows from its opening on, as frames and as the moments between a new geometry and its frame.
class PanelOnXServer : public ModelTest::ModelFixture {
protected:
    void TearDown() override {
        reader.reset();
        lifecycle.reset();
        ModelTest::ModelFixture::TearDown();
    }

    // The desktop: its free area beside the bar, a compositor or none, the pointer on the tray icon (the
    // server's pixels).
    void setUpDesktop(const QRect& workArea, QPoint icon, bool compositor) {
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWorkArea(workArea);
        if (compositor)
            desktop->claimCompositor();
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(spinUntil([&] { return isServerRect(screen->availableGeometry(), workArea); },
                              std::chrono::seconds(10)))
            << rectText(screen->availableGeometry());
        const qreal ratio = screen->devicePixelRatio();
        const QPoint at(qRound(icon.x() / ratio), qRound(icon.y() / ratio));
        QCursor::setPos(at);
        ASSERT_TRUE(spinUntil([&] { return QCursor::pos() == at; }, std::chrono::seconds(10)));
    }

    // Starts the app in its tray and finds the panel's parts. Not paired, every component there, a
    // permission remote work needs missing: the status screen shows the readiness hint once the check, which
    // takes `checkTakes` on the model's clock, has answered, and the permission screen lists it. Opening the
    // logs fails: the banner says so.
    void launch(std::chrono::milliseconds checkTakes = {}) {
        dependencyProbe->result = ModelTest::FakeDependencyProbe::allAvailable();
        VantorMac::PermissionItem missing;
        missing.id = QStringLiteral("accessibility");
        missing.title = QStringLiteral("辅助功能");
        missing.required = true;
        missing.state = VantorMac::PermissionState::denied;
        VantorMac::PermissionSnapshot permissions;
        permissions.items = {missing};
        // One for each refresh: every opening asks again.
        for (int i = 0; i < 64; ++i)
            permissionProbe->answers.push_back({permissions, checkTakes});
        urlOpenerAccepts = false;

        VantorMac::AppLifecycle::Options o;
        o.model = std::move(options());
        o.terminate = [] {
        };
        o.bus = QDBusConnection(QStringLiteral("no-bus"));
        lifecycle.emplace(std::move(o));
        lifecycle->finishLaunching(true);
        ASSERT_TRUE(spinUntil([&] { return dependencyProbe->calls > 0; }, std::chrono::seconds(10)));
        ModelTest::settle();
        ASSERT_NO_FATAL_FAILURE(findPanel());
    }

    // Finds the panel's window and parts, anew after the app made its window anew.
    void findPanel() {
        panel = lifecycle->tray()->panel();
        root = panel->rootObject();
        ASSERT_NE(root, nullptr);
        stack = root->findChild<QQuickItem*>(QStringLiteral("vantor.screens"));
        surface = root->findChild<QQuickItem*>(QStringLiteral("vantor.surface"));
        const QQuickItem* shadow = root->findChild<QQuickItem*>(QStringLiteral("vantor.shadow"));
        ASSERT_NE(stack, nullptr);
        ASSERT_NE(surface, nullptr);
        ASSERT_NE(shadow, nullptr);
        margin = panel->shadowMargin();
        shadowDrop = margin > 0 ? qRound(shadow->y()) : 0;
        using VantorMac::PanelColors;
        const PanelColors colors = VantorMac::panelColors(panel->palette()->scheme());
        outline = VantorMac::composite(colors, {&PanelColors::window, &PanelColors::panelOutline});
        windowColor = colors.window;
        x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(x11, nullptr);
        if (!reader)
            reader.emplace(x11->connection());
        window = xcb_window_t(panel->winId());
    }

    // Opens the panel from the tray, recording all it shows.
    void open() {
        QObject::connect(
            panel, &QQuickWindow::frameSwapped, panel,
            [this] {
                EXPECT_EQ(QThread::currentThread(), panel->thread()) << "frames drawn on another thread";
                // Read once the server has what the frame sent, which may still wait on Qt's connection.
                waitForServer(x11->connection());
                XPicture picture = pictureNow();
                // Drawn while nothing of the window shows (an opening drawn unseen): no one sees it.
                if (picture.shown.isEmpty())
                    return;
                Shown frame{step,
                            false,
                            std::move(picture),
                            surface->mapRectToScene(surface->boundingRect()),
                            pagesDrawn(),
                            qCeil(root->implicitHeight()),
                            !panel->viewModel()->permissionHint().isEmpty()};
                shown.push_back(std::move(frame));
            },
            Qt::DirectConnection);
        // From the first frame on: before it, the window is not on the screen yet.
        geometryChanges = std::make_unique<WindowEvents>(std::vector{QEvent::Resize, QEvent::Move}, [this] {
            if (!shown.empty())
                shown.push_back({step, true, pictureNow(), {}, {}});
        });
        panel->installEventFilter(geometryChanges.get());
        lifecycle->tray()->togglePanel();
        ASSERT_TRUE(panel->isVisible());
    }

    // The pages a frame draws now, in the window (two while they cross-fade): the incoming page is readied
    // unseen before it counts (drawn, but too faint to change a pixel by more than a level).
    std::vector<QRectF> pagesDrawn() const {
        std::vector<QRectF> pages;
        const bool fading = stack->property("fading").toBool();
        const auto* readying = stack->property("readying").value<QQuickItem*>();
        for (QQuickItem* loader : stack->childItems()) {
            auto* page = loader->property("item").value<QQuickItem*>();
            if (page && loader != readying && (fading || loader->opacity() > 0))
                pages.push_back(page->mapRectToScene(page->boundingRect()));
        }
        return pages;
    }

    // Done with the step: laid out, the change of screens over, and the last frame (drawn after it) where the
    // window is, what shows of it as tall as the content. What shows grows before the new content is drawn
    // and shrinks after: nothing changes after this.
    bool settled() {
        lookBetweenFrames();
        const Shown* frame = lastFrame();
        if (QQuickTest::qIsPolishScheduled(panel) || stack->property("changing").toBool() || !frame ||
            frame->step != step)
            return false;
        const XPicture& now = shown.back().picture;
        return spans(now.card.height(), qCeil(root->implicitHeight()) - 2 * margin) &&
               isServerRect(panel->geometry(), now.window);
    }

    // The last frame drawn; none yet.
    const Shown* lastFrame() const {
        const auto frame =
            std::find_if(shown.rbegin(), shown.rend(), [](const Shown& s) { return !s.betweenFrames; });
        return frame == shown.rend() ? nullptr : &*frame;
    }

    // What was shown, and where the panel stands, for a failure's message.
    std::string shownSoFar() const {
        std::string text = std::to_string(shown.size()) + " shown:";
        for (const Shown& s : shown)
            text += std::string("\n  step ") + std::to_string(s.step) +
                    (s.betweenFrames ? " between" : " frame") + " at " + rectText(s.picture.geometry) +
                    " of " + rectText(s.picture.window) + ", content " + std::to_string(s.contentHeight) +
                    (s.hint ? ", hint" : "");
        return text + "\n  now: window " + rectText(panel->geometry()) + ", content " +
               std::to_string(qCeil(root->implicitHeight())) +
               (QQuickTest::qIsPolishScheduled(panel) ? ", polish due" : "") +
               (stack->property("changing").toBool() ? ", changing screens" : "");
    }

    // What the window shows now, kept where it differs from what was last kept: what shows of the window
    // changes without a frame once a frame drew the card smaller.
    void lookBetweenFrames() {
        if (shown.empty() || !panel->isVisible())
            return;
        XPicture now = pictureNow();
        const XPicture& last = shown.back().picture;
        if (now.geometry != last.geometry || now.image != last.image)
            shown.push_back({step, true, std::move(now), {}, {}});
    }

    // The card `s` shows, checked whole, at the edge that stays (`fixedBottom`).
    CardInPicture cardShown(const Shown& s, bool fixedBottom) const {
        // Down a column in the card's padding, where nothing scrolls beneath the outline.
        const int column =
            qRound((margin + stack->parentItem()->x() - 2) * pixelRatio()) - s.picture.shown.x();
        CardInPicture card = cardIn(s.picture.image, column, cardPartDrawn(s), shadowRoom(), shadowDropRoom(),
                                    fixedBottom, outline, windowColor);
        if (card.fault.empty() && !s.picture.clearBeyond)
            card.fault = "the window is not clear beyond the card: at " +
                         std::to_string(s.picture.notClearAt.x()) + "," +
                         std::to_string(s.picture.notClearAt.y()) + " of the window, the card's part being " +
                         rectText(s.picture.shown);
        return card;
    }

    // What shows of the window now, as pictureOf() reads it.
    XPicture pictureNow() const { return pictureOf(*reader, window, shadowRoom(), shadowDropRoom()); }

    // Whether what `s` shows is the card it shows and no more: its outline on the first and last of the rows
    // and columns of the window's shape, or, where a compositor runs, of the part that takes the pointer.
    bool fillsWhatShows(const Shown& s, const CardInPicture& card) const {
        const QRect part = cardPartDrawn(s);
        return card.fault.empty() && card.top == part.top() && card.bottom == part.bottom() &&
               card.left == part.left() && card.right == part.right();
    }

    // Qt's pixels and the server's, which Qt's scale factor sets apart. The shapes put each edge where the
    // default renderer draws a hard edge: on the pixel boundary nearest to it, one on exactly half a pixel
    // going down, or left where it stands upright. The software renderer, which draws the frames these tests
    // read, takes an upright one right too (PanelShapeEdgesTest shows both).
    qreal pixelRatio() const {
        return panel ? panel->devicePixelRatio() : QGuiApplication::primaryScreen()->devicePixelRatio();
    }
    // The row or column where the software renderer starts or ends a hard edge at `logical` in the window:
    // the nearest pixel boundary, a half going down or right.
    int edgePixel(qreal logical) const { return qFloor(logical * pixelRatio() + 0.5); }
    // The part of `s` that must hold the card (in the picture), as the renderer draws it: with the software
    // renderer, a column further right where a side of the card falls on exactly half a pixel.
    QRect cardPartDrawn(const Shown& s) const {
        QRect part = s.picture.card.translated(-s.picture.shown.topLeft());
        if (panel->rendererInterface()->graphicsApi() != QSGRendererInterface::Software)
            return part;
        // The card's sides stay where they are whatever it shows.
        const QRectF sides = surface->mapRectToScene(surface->boundingRect());
        const auto onHalf = [this](qreal logical) {
            const qreal at = logical * pixelRatio();
            return at - std::floor(at) == 0.5;
        };
        part.setLeft(part.left() + (onHalf(sides.left()) ? 1 : 0));
        part.setRight(part.right() + (onHalf(sides.right()) ? 1 : 0));
        return part;
    }
    // Whether a span of `pixels` of the server's is one of `logical` of Qt's: less than a pixel apart, as
    // with each end on the nearest pixel.
    bool spans(int pixels, qreal logical) const { return std::abs(pixels - logical * pixelRatio()) < 1; }
    // Whether `server` is where Qt puts `logical`: its position and its size each on the nearest pixel.
    bool isServerRect(const QRect& logical, const QRect& server) const {
        const qreal ratio = pixelRatio();
        const auto near = [ratio](int logicalValue, int serverValue) {
            return std::abs(logicalValue * ratio - serverValue) <= ratio / 2;
        };
        return near(logical.x(), server.x()) && near(logical.y(), server.y()) &&
               near(logical.width(), server.width()) && near(logical.height(), server.height());
    }
    // The room for the card's shadow around it, and the drop of the shadow, in the server's pixels: every
    // pixel a part of them touches.
    int shadowRoom() const { return qCeil(margin * pixelRatio()); }
    int shadowDropRoom() const { return qCeil(shadowDrop * pixelRatio()); }

    std::optional<FakeXDesktop> desktop;
    std::optional<VantorMac::AppLifecycle> lifecycle;
    VantorMac::PanelWindow* panel = nullptr;
    QQuickItem* root = nullptr;
    QQuickItem* stack = nullptr;
    QQuickItem* surface = nullptr;
    int margin = 0;
    int shadowDrop = 0;
    QColor outline;
    QColor windowColor;
    QNativeInterface::QX11Application* x11 = nullptr;
    // Reads the window's pixels on Qt's connection, from the GUI thread.
    mutable std::optional<SharedImageReader> reader;
    xcb_window_t window = XCB_NONE;
    std::unique_ptr<WindowEvents> geometryChanges;
    int step = 0;
    std::vector<Shown> shown;
};

} // namespace VantorTest
