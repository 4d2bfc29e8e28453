#pragma once

// The app's panel on a desktop as a user has it (see runCurrentTestOnXServer): a real window manager and
// compositor or none, a picture on the desktop's background, a bar with the tray icon at the top or the
// bottom of the screen, and another application's window beneath the room the panel may take, which must get
// the pointer wherever the card is not. Records every frame the app draws and what the screen shows
// meanwhile, and judges both.
//
// What the screen shows is read back from the root window, after the compositor, the whole screen: after each
// frame the app drew, at each change of a window's geometry, and every few milliseconds between them, since
// the compositor draws on its own time. Every picture must be the desktop as it was, or a whole card at the
// edge next to the icon, exactly as the app drew it, with the desktop beyond it; without a compositor, the
// window shows no more than that card, but for a moment before a frame that draws a taller one.

#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/tests/Shell/PanelOnXServer.h"
#include "VantorMac/tests/Shell/ScreenRecorder.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QtQuickTest/quicktest.h>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace VantorTest {

using namespace std::chrono_literals;

// What the app drew in one frame: the window's pixels, and what the item tree held as it was synchronised
// (in the window's device-independent pixels).
struct DrawnFrame {
    // The step the item tree was in as the frame was synchronised, and whether the step had been taken by
    // then (what the user or the app did shows in the tree).
    int step = 0;
    bool taken = false;
    RowPicture picture;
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
    // The height of the tallest page that shows (changes a pixel by a level at least), and whether the
    // content scrolls in the card.
    qreal tallestPageShown = 0;
    bool scrolls = false;
    // While the pages cross-fade: the height of the incoming page, and the opacity of the outgoing one.
    qreal incomingHeight = 0;
    qreal outgoing = 0;
    // Whether anything of the window showed as the frame was synchronised.
    bool showedAsSynchronised = false;
};

// The least a pixel must stand out from the panel's colour for the eye to see it there: 8 levels of 255 (3
// %). A page at 2 % of its opacity, its text 5 levels off the panel's colour, is a blank strip to the eye.
inline constexpr int seenLevels = 8;

// What shows on the window's overlay, in the scene: the popups whole, and what plain items that only hold
// others (the layer that dims the panel under a question) hold.
inline void shownIn(QQuickItem* item, std::vector<QRectF>& shown) {
    if (!item->isVisible() || item->opacity() <= 0)
        return;
    if (std::strcmp(item->metaObject()->className(), "QQuickItem") == 0) {
        for (QQuickItem* child : item->childItems())
            shownIn(child, shown);
    } else if (item->width() > 0 && item->height() > 0) {
        shown.push_back(item->mapRectToScene(item->boundingRect()));
    }
}
inline std::vector<QRectF> shownOnOverlay(QQuickWindow& window) {
    std::vector<QRectF> shown;
    for (QQuickItem* layer : window.contentItem()->childItems()) {
        if (!layer->inherits("QQuickOverlay"))
            continue;
        for (QQuickItem* item : layer->childItems())
            shownIn(item, shown);
    }
    return shown;
}

// The colour of the window beneath the panel's room at (x, y): the desktop's picture with its colours turned
// around, far from any grey as the picture is, and every row and column differing.
inline uint32_t beneathPixel(int x, int y) {
    const uint32_t pixel = FakeXDesktop::wallpaperPixel(x + 7, y + 3);
    return (pixel & 0xff) << 16 | (pixel & 0xff00) | (pixel >> 16 & 0xff);
}

// The lines the app logs that say its frames waited in vain: the window system answers every geometry the
// app asks for, and the render thread swaps every frame it draws.
inline std::atomic<int> g_waitsInVain{0};
inline QtMessageHandler g_previousHandler = nullptr;
inline void countWaitsInVain(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("panel frames: waited")))
        ++g_waitsInVain;
    g_previousHandler(type, context, message);
}

class RealDesktop : public PanelOnXServer {
protected:
    void SetUp() override {
        PanelOnXServer::SetUp();
        g_waitsInVain = 0;
        g_previousHandler = qInstallMessageHandler(countWaitsInVain);
    }
    void TearDown() override {
        if (showFilter)
            qApp->removeEventFilter(showFilter.get());
        recorder.reset();
        qInstallMessageHandler(g_previousHandler);
        // On the X server, where the app ran: not one frame waited in vain.
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            EXPECT_EQ(g_waitsInVain, 0) << "the frames waited in vain";
        }
        PanelOnXServer::TearDown();
    }

    // Runs the test again in a child on an X server with what `setup` asks for beside it, drawing with the
    // app's default render loop and backend, and says so; in the child, where it does its work, says no.
    static bool runOnXServer(XServerSetup setup) {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            return false;
        setup.softwareRenderer = false;
        runCurrentTestOnXServer(screenSize, setup);
        return true;
    }

    // The device pixels `logical` of Qt's pixels make on the screen.
    int px(qreal logical) const { return qRound(logical * ratio); }
    // At a fractional scale an edge of the card falls between two pixels: its outline's row, found by its
    // colour, may be the one beside.
    bool near(qreal a, qreal b) const { return std::abs(a - b) <= (wholeRatio() ? 0.0 : 1.5); }
    // Whether the scale is whole: at a fractional one, an edge may fall a pixel either way.
    bool wholeRatio() const { return ratio == std::floor(ratio); }

    // The card a picture shows, by its outline, plain or dimmed under a question.
    CardRows cardOf(const RowPicture& picture) const { return cardRowsOf(picture, windowColor.rgb()); }

    // The desktop: a picture on its background, the bar with the tray icon (whose room the window manager
    // takes out of the free area), another application's window where the panel's room will be, which does
    // not take the keyboard, and the pointer on the icon. Read once nothing moves on it any more.
    void setUpRealDesktop(bool bottomBar) {
        this->bottomBar = bottomBar;
        desktop.emplace(qEnvironmentVariable("DISPLAY"));
        ASSERT_TRUE(desktop->isConnected());
        desktop->setWallpaper();
        const QRect bar = bottomBar ? QRect(0, 1040, 1920, 40) : QRect(0, 0, 1920, 27);
        desktop->createBar(bar, !bottomBar);
        const QRect free = bottomBar ? QRect(0, 0, 1920, 1040) : QRect(0, 27, 1920, 1053);
        beneath = desktop->createAppWindow(QRect(1200, free.y(), 720, free.height()), beneathPixel, false);
        QScreen* screen = QGuiApplication::primaryScreen();
        ratio = screen->devicePixelRatio();
        ASSERT_TRUE(spinUntil(
            [&] { return screen->availableGeometry().height() < screen->geometry().height(); }, 10s))
            << rectText(screen->availableGeometry());
        icon = QPoint(1792, bar.center().y());
        pointAt(icon);
        desktopImage = settledDesktop();
    }

    // The screen once the compositor, where one runs, is done with what the desktop shows (a window that
    // comes and goes again has been drawn and drawn away) and it holds still, read after read; a null image
    // if it never does. The test's window beneath lies where it is.
    QImage settledDesktop() {
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        const QRect free = bottomBar ? QRect(0, 0, 1920, 1040) : QRect(0, 27, 1920, 1053);
        const QRect probe(200, free.y() + 100, 40, 40);
        const QPoint inProbe = probe.center();
        const uint32_t wallpaperThere = FakeXDesktop::wallpaperPixel(inProbe.x(), inProbe.y());
        const auto shown = [&](bool probeShown) {
            const QImage now = readScreen(c);
            return !now.isNull() && ((now.pixel(inProbe) & 0xffffffu) == wallpaperThere) != probeShown;
        };
        const xcb_window_t probeWindow = desktop->createAppWindow(probe, beneathPixel, false);
        EXPECT_TRUE(spinUntil([&] { return shown(true); }, 20s)) << "the desktop shows no window that maps";
        desktop->destroyWindow(probeWindow);
        EXPECT_TRUE(spinUntil([&] { return shown(false); }, 20s)) << "the desktop shows a window that went";
        QImage last;
        int unchanged = 0;
        const bool still = spinUntil(
            [&] {
                if (unchanged >= 10)
                    return true;
                QImage now = readScreen(c);
                unchanged = !now.isNull() && now == last ? unchanged + 1 : 0;
                last = std::move(now);
                return unchanged >= 10 &&
                       desktop->deepestWindowAt(QPoint(1500, free.center().y())) == beneath;
            },
            20s);
        EXPECT_TRUE(still) << "the desktop never holds still";
        return still ? last : QImage();
    }

    // Puts the pointer at `at` (the server's pixels), as the user's hand does.
    void pointAt(QPoint at) {
        const QPoint logical(qRound(at.x() / ratio), qRound(at.y() / ratio));
        QCursor::setPos(logical);
        ASSERT_TRUE(spinUntil([&] { return QCursor::pos() == logical; }, 10s));
    }

    // Records from the moment the window is about to map: the screen, and each frame. Where the app makes
    // its window anew, recording starts anew with the new window as it shows (with `desktopImage` as the
    // desktop then): frames() and the pictures are the new window's.
    void record() {
        showFilter = std::make_unique<WindowEvents>(std::vector{QEvent::Show}, [this] { recordWindow(); });
        qApp->installEventFilter(showFilter.get());
    }

    std::vector<DrawnFrame> framesSoFar() {
        const std::lock_guard lock(framesMutex);
        return frames;
    }

    // Judges what the window that shows now drew and what the screen showed since it started recording (from
    // its first frame on, where `fromFirstFrame`).
    void expectEverythingWhole(const std::function<bool(int step, bool cardShownInStep)>& desktopAllowed,
                               bool fromFirstFrame = false) {
        const std::vector<DrawnFrame> all = framesSoFar();
        const std::unordered_set<uint64_t> drawn = expectEveryFrameWhole(all);
        expectEveryPictureWhole(drawn, desktopAllowed,
                                fromFirstFrame && !all.empty() ? all.front().picture.at
                                                               : std::chrono::nanoseconds());
    }

    // The window the app shows now, if it is not recorded yet: its frames, and the screen from now on.
    void recordWindow() {
        VantorMac::PanelWindow* shown = lifecycle->tray()->panel();
        if (!shown || shown == recorded)
            return;
        recorded = shown;
        ASSERT_NO_FATAL_FAILURE(findPanel());
        scroller = root->findChild<QQuickItem*>(QStringLiteral("vantor.scroller"));
        ASSERT_NE(scroller, nullptr);
        if (recorder)
            recorder->stop();
        {
            const std::lock_guard lock(framesMutex);
            frames.clear();
        }
        QObject::connect(
            panel, &QQuickWindow::afterSynchronizing, panel,
            [this] {
                // The GUI thread waits meanwhile: the item tree holds still.
                const std::lock_guard lock(framesMutex);
                synced = DrawnFrame{};
                synced.step = step;
                synced.taken = takenStep == step;
                synced.window = root->size();
                synced.surface = surface->mapRectToScene(surface->boundingRect());
                synced.contentHeight = qCeil(root->implicitHeight());
                synced.fading = stack->property("fading").toBool();
                synced.pages = pagesDrawn();
                synced.overlay = shownOnOverlay(*panel);
                // The pages there, the incoming one too while it is readied.
                const auto* readying = stack->property("readying").value<QQuickItem*>();
                for (QQuickItem* loader : stack->childItems()) {
                    const auto* page = loader->property("item").value<QQuickItem*>();
                    synced.pagesThere += page ? 1 : 0;
                    if (page && loader != readying && loader->opacity() >= 1.0 / 255)
                        synced.tallestPageShown = std::max(synced.tallestPageShown, page->height());
                }
                synced.scrolls = scroller->property("interactive").toBool();
                synced.showedAsSynchronised = recorder && recorder->windowShows();
                auto* current = stack->property("current").value<QQuickItem*>();
                if (current)
                    synced.incoming = current->opacity();
                for (QQuickItem* loader : stack->childItems()) {
                    const auto* page = loader->property("item").value<QQuickItem*>();
                    if (!page || loader == readying)
                        continue;
                    if (loader == current)
                        synced.incomingHeight = page->height();
                    else
                        synced.outgoing = loader->opacity();
                }
            },
            Qt::DirectConnection);
        QObject::connect(
            panel, &QQuickWindow::frameSwapped, panel,
            [this] {
                // Once the server has what the swap sent.
                waitForServer(x11->connection());
                DrawnFrame frame;
                {
                    const std::lock_guard lock(framesMutex);
                    frame = synced;
                }
                // Drawn while nothing of the window showed (an opening drawn unseen), no one sees it. Its
                // pixels went only where the window showed as they went out: without a compositor, before
                // what shows grows after the swap (PanelWindowShape); with one, the frame on its way as the
                // opening shows went to the window if its swap came after the window's new shape, and else
                // the window holds no card of it.
                if (recorder->windowShows() && (margin > 0 || frame.showedAsSynchronised)) {
                    frame.picture = recorder->readWindow("frame");
                    if (!frame.showedAsSynchronised && cardOf(frame.picture).top < 0)
                        frame.picture = {};
                }
                recorder->snap("after-frame", false);
                const std::lock_guard lock(framesMutex);
                frames.push_back(std::move(frame));
            },
            Qt::DirectConnection);
        // Not mapped yet. The window's columns, in the server's pixels.
        const QRect strip(px(panel->x()), 0, px(panel->width()), screenSize.height());
        const int radius = margin > 0 ? 12 : 0;
        CardColumns columns;
        columns.outline = px(margin + stack->parentItem()->x() - 2);
        columns.innerLeft = px(margin + radius);
        columns.innerRight = strip.width() - px(margin + radius);
        recorder = std::make_unique<ScreenRecorder>(qEnvironmentVariable("DISPLAY"), desktopImage, strip,
                                                    columns, window);
        recorder->setStep(step);
        desktopRows = recorder->desktopPicture().rows;
        recorder->start();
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
        return spinUntil(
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
        const std::vector<DrawnFrame> all = framesSoFar();
        if (all.empty() || all.back().step != step || !all.back().taken)
            return "no frame since the step was taken";
        const DrawnFrame& last = all.back();
        if (last.fading || last.pages.size() != 1)
            return "the last frame is of the fade";
        const CardRows drawn = cardOf(last.picture);
        if (drawn.top < 0 || !near(drawn.height(), (last.contentHeight - 2 * margin) * ratio) ||
            last.contentHeight != qCeil(root->implicitHeight()))
            return "the last frame's card " + std::to_string(drawn.top) + ".." +
                   std::to_string(drawn.bottom) + " is not the content's " +
                   std::to_string(qCeil(root->implicitHeight()));
        // The screen shows it, with nothing but the desktop beyond: in the panel's columns first, and then,
        // read whole, beside them too.
        for (const bool whole : {false, true}) {
            const RowPicture now = recorder->snap("settle", whole);
            const CardRows shown = cardOf(now);
            if (shown.top < 0 || shown.height() != drawn.height() ||
                cardSignature(now, shown) != cardSignature(last.picture, drawn))
                return "the screen shows another card than the last frame's";
            if (now.changedBeside >= 0)
                return "row " + std::to_string(now.changedBeside) +
                       " beside the panel's columns is not the desktop";
            for (int y = 0; y < int(now.rows.size()); ++y) {
                if ((y < shown.top - px(margin) || y > shown.bottom + px(margin + shadowDrop)) &&
                    now.rows[y] != desktopRows[y])
                    return "row " + std::to_string(y) + " beyond the card is not the desktop";
            }
        }
        return {};
    }

    // Waits until the panel went away and the screen shows the desktop as it was.
    bool waitUntilGone() {
        return spinUntil(
            [&] {
                if (panel->isVisible() || recorder->snap("hidden", false).rows != desktopRows)
                    return false;
                const RowPicture whole = recorder->snap("hidden");
                return whole.rows == desktopRows && whole.changedBeside < 0;
            },
            20s);
    }

    // Each frame the app drew is a whole card at the window's edge next to the icon, its pages whole on it
    // and kept to that edge (the panel's padding from it), and all that shows on the window's overlay lies on
    // the card. Returns the cards drawn, as their signatures.
    std::unordered_set<uint64_t> expectEveryFrameWhole(const std::vector<DrawnFrame>& all) {
        const qreal padding = stack->parentItem()->x();
        std::unordered_set<uint64_t> drawn;
        for (size_t i = 0; i < all.size(); ++i) {
            const DrawnFrame& f = all[i];
            SCOPED_TRACE("frame " + std::to_string(i) + " of step " + std::to_string(f.step) + " at " +
                         rectText(f.picture.geometry));
            // Drawn unseen, or as the window went away: never shown.
            if (f.picture.rows.empty())
                continue;
            const CardRows card = cardOf(f.picture);
            if (card.top < 0) {
                ADD_FAILURE() << "no card";
                continue;
            }
            const int fromEdge = bottomBar ? f.picture.geometry.height() - 1 - card.bottom : card.top;
            EXPECT_TRUE(near(fromEdge, px(margin)))
                << "the card " << fromEdge << " px away from the window's edge next to the icon";
            EXPECT_EQ(bottomBar ? f.window.height() - f.surface.bottom() : f.surface.top(), margin)
                << "the card in the item tree away from the window's edge next to the icon";
            EXPECT_TRUE(near(card.height(), f.surface.height() * ratio))
                << card.height() << " rows for a card of " << f.surface.height();
            // As tall as the tallest page that shows on it: never taller, with nothing but the panel's colour
            // where a page went.
            if (!f.scrolls && f.tallestPageShown > 0) {
                EXPECT_NEAR(f.surface.height(), f.tallestPageShown + 2 * padding, 1.0)
                    << "a card of " << f.surface.height() << " for its tallest page that shows, of "
                    << f.tallestPageShown << (f.fading ? ", fading" : "");
            }
            // Taller than the incoming page, the card holds the outgoing one where the eye sees it: as the
            // outgoing page stops showing, the card takes the incoming one's height.
            if (!f.scrolls && f.fading && f.pages.size() == 2 &&
                f.surface.height() > f.incomingHeight + 2 * padding + 0.5) {
                EXPECT_GE(f.outgoing, seenOpacity())
                    << "a card of " << f.surface.height() << " for an incoming page of " << f.incomingHeight
                    << ", the outgoing page beyond it at " << f.outgoing << ": a blank strip to the eye";
            }
            drawn.insert(cardSignature(f.picture, card));
            for (const QRectF& page : f.pages) {
                EXPECT_TRUE(f.surface.contains(page))
                    << "a page cut by the card: page " << rectText(page.toRect()) << " on "
                    << rectText(f.surface.toRect());
                const qreal fromCardEdge =
                    bottomBar ? f.surface.bottom() - page.bottom() : page.top() - f.surface.top();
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

    // What the screen showed: beside the panel's columns the desktop, always; in them the desktop where
    // `desktopAllowed` says it may (before the first frame of an opening, once the panel went away), else the
    // card as the app drew it (`drawn`), its edge next to the icon where it stays, and beyond it the desktop.
    // An opaque window shows no more than its card, but for a moment before a frame of the step that draws a
    // taller card (what shows grows before that frame, never back after one). Pictures taken before `from`
    // are not judged.
    void expectEveryPictureWhole(const std::unordered_set<uint64_t>& drawn,
                                 const std::function<bool(int step, bool cardShownInStep)>& desktopAllowed,
                                 std::chrono::nanoseconds from = {}) {
        const std::vector<RowPicture> pictures = recorder->pictures();
        const std::vector<DrawnFrame> all = framesSoFar();
        const CardRows settledCard = cardOf(pictures.back());
        std::optional<int> stays;
        if (settledCard.top >= 0)
            stays = bottomBar ? settledCard.bottom : settledCard.top;
        int faults = 0;
        std::map<int, bool> shownInStep;
        for (size_t i = 0; i < pictures.size(); ++i) {
            const RowPicture& p = pictures[i];
            if (p.at < from)
                continue;
            const std::string where = "picture " + std::to_string(i) + " (" + p.when + ", step " +
                                      std::to_string(p.step) + ", " + std::to_string(p.at.count() / 1000) +
                                      " us)";
            std::string fault;
            if (p.changedBeside >= 0)
                fault = "beside the panel's columns, row " + std::to_string(p.changedBeside) +
                        " is not the desktop";
            if (fault.empty() && p.rows == desktopRows) {
                if (!desktopAllowed(p.step, shownInStep[p.step]))
                    fault = "the desktop alone while the panel shows";
            } else if (fault.empty()) {
                shownInStep[p.step] = true;
                const CardRows card = cardOf(p);
                if (card.top < 0) {
                    fault = "no card, and not the desktop";
                } else if (stays && !near(bottomBar ? card.bottom : card.top, *stays)) {
                    fault = "the card's edge next to the icon at " +
                            std::to_string(bottomBar ? card.bottom : card.top) + ", not " +
                            std::to_string(*stays);
                } else if (!drawn.count(cardSignature(p, card))) {
                    fault = "rows " + std::to_string(card.top) + ".." + std::to_string(card.bottom) +
                            ": not a card the app drew";
                } else if (const std::optional<int> rows = shownBeyondCard(p, card);
                           rows && !tallerCardFollows(all, p, *rows)) {
                    fault = "the window shows " + std::to_string(*rows) + " rows about the card " +
                            std::to_string(card.top) + ".." + std::to_string(card.bottom) +
                            ", and no frame of the step follows that draws a card as tall";
                } else {
                    for (int y = 0; y < int(p.rows.size()); ++y) {
                        const bool beyond =
                            y < card.top - px(margin) || y > card.bottom + px(margin + shadowDrop);
                        if (beyond && p.rows[y] != desktopRows[y]) {
                            fault = "row " + std::to_string(y) + " beyond the card " +
                                    std::to_string(card.top) + ".." + std::to_string(card.bottom) +
                                    " is not the desktop";
                            break;
                        }
                    }
                }
            }
            if (!fault.empty() && ++faults <= 12)
                ADD_FAILURE() << where << ": " << fault;
        }
        EXPECT_EQ(faults, 0) << "of " << pictures.size() << " pictures, " << recorder->reads() << " reads";
    }

    // The least opacity at which a page is seen on the panel: its text then stands out from the panel's
    // colour by `seenLevels`.
    qreal seenOpacity() const {
        const VantorMac::PanelColors colors = VantorMac::panelColors(panel->palette()->scheme());
        const QColor text = colors.text;
        const QColor plain = colors.window;
        const int contrast =
            std::max({std::abs(text.red() - plain.red()), std::abs(text.green() - plain.green()),
                      std::abs(text.blue() - plain.blue())});
        return qreal(seenLevels) / contrast;
    }

    // Where an opaque window shows more than the card on the screen: how many rows of the window show in all.
    std::optional<int> shownBeyondCard(const RowPicture& p, const CardRows& card) const {
        if (margin > 0 || !p.windowShown)
            return std::nullopt;
        const int tolerance = wholeRatio() ? 0 : 1;
        if (p.windowShown->top() >= card.top - tolerance &&
            p.windowShown->bottom() <= card.bottom + tolerance)
            return std::nullopt;
        return p.windowShown->height();
    }
    // Whether a frame of the step of `p`, swapped after it was taken, draws a card of `rows` rows at least.
    bool tallerCardFollows(const std::vector<DrawnFrame>& all, const RowPicture& p, int rows) const {
        return std::any_of(all.begin(), all.end(), [&](const DrawnFrame& f) {
            if (f.picture.at <= p.at || f.picture.step != p.step || f.picture.rows.empty())
                return false;
            const CardRows card = cardOf(f.picture);
            return card.top >= 0 && card.height() >= rows - (wholeRatio() ? 0 : 1);
        });
    }

    // Whether the window manager handles the window: frames it, or lists it among the windows it manages,
    // which task lists and pagers show.
    bool managed() {
        xcb_connection_t* c = x11->connection();
        const XReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree || tree->parent != tree->root)
            return true;
        return listedByManager(c, tree->root, window);
    }

    // The card's surface on the screen, in the server's pixels.
    QRect cardOnScreen() const {
        const QRectF card = surface->mapRectToScene(surface->boundingRect()).translated(panel->position());
        return QRect(QPoint(px(card.left()), px(card.top())),
                     QPoint(px(card.right()) - 1, px(card.bottom()) - 1));
    }

    // Points beyond the card where the window beneath must get the pointer: in its shadow's band, 8 px beside
    // it; in the room beyond its far edge (the panel's window takes the room a taller panel would take
    // there); and 40 px beside it.
    struct Beyond {
        const char* name;
        QPoint at;
    };
    std::vector<Beyond> pointsBeyondCard() const {
        const QRect card = cardOnScreen();
        const int middle = card.center().y();
        const QPoint farRoom(card.center().x(), bottomBar ? card.top() - px(40) : card.bottom() + px(40));
        return {{"its shadow's band", QPoint(card.left() - px(8), middle)},
                {"the room beyond its far edge", farRoom},
                {"40 px beside it", QPoint(card.left() - px(40), middle)}};
    }

    // The pointer goes from the card to `point`: the window beneath hears it come in, it is the window the
    // pointer is over, and the panel stays. Its checks are fatal failures.
    void hoverBeyondCard(const Beyond& point) {
        SCOPED_TRACE(point.name);
        pointAt(cardOnScreen().center());
        ASSERT_TRUE(
            spinUntil([&] { return desktop->deepestWindowAt(cardOnScreen().center()) == window; }, 10s))
            << "the card does not take the pointer";
        const int enters = desktop->heard(beneath).enters;
        pointAt(point.at);
        EXPECT_TRUE(spinUntil([&] { return desktop->heard(beneath).enters > enters; }, 10s))
            << "the window beneath never heard the pointer come in at " << point.at.x() << ","
            << point.at.y();
        EXPECT_EQ(desktop->deepestWindowAt(point.at), beneath)
            << "not the window beneath at " << point.at.x() << "," << point.at.y();
        EXPECT_TRUE(panel->isVisible());
    }

    // A press at `point`: the window beneath gets it, and the panel goes away. Its checks are fatal failures.
    void pressBeyondCard(const Beyond& point) {
        SCOPED_TRACE(point.name);
        const int presses = desktop->heard(beneath).presses;
        desktop->click(point.at);
        ASSERT_TRUE(
            spinUntil([&] { return desktop->heard(beneath).presses > presses && !panel->isVisible(); }, 10s))
            << "the window beneath had " << desktop->heard(beneath).presses - presses
            << " presses; the panel " << (panel->isVisible() ? "shows" : "went");
    }

    static inline const QSize screenSize{1920, 1080};

    bool bottomBar = false;
    qreal ratio = 1;
    QPoint icon; // in the server's pixels
    xcb_window_t beneath = XCB_NONE;
    QImage desktopImage;
    std::string lastUnsettled;
    // The last step whose action shows in the item tree; frames synchronised since then show it.
    int takenStep = -1;
    // The window recorded: gone once the app made it anew (another may then live where it lived).
    QPointer<VantorMac::PanelWindow> recorded;
    std::unique_ptr<ScreenRecorder> recorder;
    QQuickItem* scroller = nullptr;
    std::unique_ptr<WindowEvents> showFilter;
    std::vector<uint64_t> desktopRows;
    std::mutex framesMutex;
    DrawnFrame synced;
    std::vector<DrawnFrame> frames;
};

} // namespace VantorTest
