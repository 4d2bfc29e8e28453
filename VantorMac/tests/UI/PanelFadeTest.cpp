// A change of screens cross-fades two pages. Held at its start, the fade shows what it does to input: only
// the incoming page takes clicks, keys and the focus, and a screen reader finds only its controls, while the
// outgoing page looks as it did until it is gone. The fade moves on with the frames the window draws, never
// by more than two frames' worth at once, and its first frame already shows the incoming page; the scroll bar
// goes with the page that needs it.

#include "VantorMac/UI/PanelRows.h"
#include "VantorMac/UI/ScreenFade.h"

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QQuickItem>
#include <QScreen>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

using namespace VantorMac;
using namespace PanelTest;

namespace {

using PanelFadeTest = PanelViewFixture;

bool within(const QQuickItem* item, const QQuickItem* ancestor) {
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

// The panel's controls (PanelButton.qml and those built on it) that show under `item`.
QList<QQuickItem*> controlsOf(QQuickItem* item) {
    QList<QQuickItem*> controls;
    if (!item->isVisible())
        return controls;
    if (item->metaObject()->indexOfProperty("accessibleRole") >= 0)
        controls << item;
    for (QQuickItem* child : item->childItems())
        controls << controlsOf(child);
    return controls;
}

// The page of the screen shown (during a fade, the incoming one), or the one fading out.
QQuickItem* page(QQuickItem* root, bool current) {
    QQuickItem* stack = findItem(root, QStringLiteral("vantor.screens"));
    for (QQuickItem* loader : stack ? stack->childItems() : QList<QQuickItem*>()) {
        auto* item = loader->property("item").value<QQuickItem*>();
        if (item && item->property("current").toBool() == current)
            return item;
    }
    return nullptr;
}

QPointF centre(const QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

void moveTo(QQuickWindow* window, QPointF point) {
    QMouseEvent move(QEvent::MouseMove, point, window->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
}

QQuickItem* loaderOf(QQuickItem* stack, const char* property) {
    return stack->property(property).value<QQuickItem*>();
}

// The loader (of the stack's two) that holds the page with the item named `name`; none.
QQuickItem* loaderShowing(QQuickItem* stack, const QString& name) {
    for (QQuickItem* loader : stack->childItems()) {
        auto* page = loader->property("item").value<QQuickItem*>();
        if (page && findItem(page, name))
            return loader;
    }
    return nullptr;
}

// What one frame showed, as the item tree held it while the frame was synchronised.
struct Frame {
    bool fading = false;
    // The incoming page was being readied.
    bool readying = false;
    bool clipped = false;
    qreal stackHeight = 0;
    // The loaders of the page shown (during a fade, the incoming one) and of the one fading out: their
    // opacity, -1 where there is none.
    qreal incoming = -1;
    qreal outgoing = -1;
};

Frame frameOf(QQuickItem* stack) {
    Frame frame;
    frame.fading = stack->property("fading").toBool();
    frame.readying = loaderOf(stack, "readying") != nullptr;
    frame.clipped = stack->clip();
    frame.stackHeight = stack->height();
    if (QQuickItem* current = loaderOf(stack, "current"))
        frame.incoming = current->opacity();
    QQuickItem* outgoing = loaderOf(stack, "outgoing");
    if (outgoing && outgoing->property("item").value<QQuickItem*>())
        frame.outgoing = outgoing->opacity();
    return frame;
}

// The nominal time between two frames on the view's screen: its refresh rate, 60 Hz when it does not say.
std::chrono::nanoseconds frameInterval(const QQuickWindow& view) {
    const double rate =
        view.screen() && view.screen()->refreshRate() >= 1 ? view.screen()->refreshRate() : 60;
    return std::chrono::nanoseconds(std::llround(1e9 / rate));
}

// How much the incoming page shows one frame interval into the fade, by Qt's curve.
qreal oneFrameIn(const QQuickView& view) {
    const QObject* fade = view.rootObject()->findChild<QObject*>(QStringLiteral("vantor.fade"));
    const std::chrono::milliseconds duration(fade->property("duration").toInt());
    return QEasingCurve(QEasingCurve::InOutQuad)
        .valueForProgress(std::chrono::duration<double>(frameInterval(view)) / duration);
}

} // namespace

// Clicked with the pointer resting on the control that changes the screen, which shows it (the hint's
// underline): the fade is held at its start, where the outgoing page shows alone. It shows as before the
// click; a click on its way back, its menu's button or its quit button does nothing; Tab goes round the
// incoming page's controls only; and a screen reader finds the outgoing page's controls neither shown, nor
// focusable, nor pressable.
TEST_F(PanelFadeTest, OnlyTheIncomingPageTakesInputAndTheOutgoingOneLooksAsItWas) {
    struct Case {
        const char* name;
        Screen from;
        const char* control; // clicked to change the screen
        Screen to;
    };
    const Case cases[] = {
        {"to the permission screen by its hint", Screen::status, "vantor.permissionHint",
         Screen::permissions},
        {"back from the permission screen", Screen::permissions, "vantor.back", Screen::status},
        {"back from the environment check", Screen::setup, "vantor.back", Screen::status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        model.setScreen(c.from);
        auto view = makeView(model, /*reduceMotion=*/false);
        int quits = 0;
        int dismissals = 0;
        QObject::connect(view->presenter(), &PanelPresenter::quitRequested, [&] { ++quits; });
        QObject::connect(view->presenter(), &PanelPresenter::dismissRequested, [&] { ++dismissals; });
        QQuickItem* root = view->rootObject();
        QObject* fade = holdFadeAtItsStart(root);
        ASSERT_NE(fade, nullptr);
        QQuickItem* control = findItem(root, QLatin1String(c.control));
        ASSERT_NE(control, nullptr);
        const QPointF at = centre(control);
        moveTo(view.get(), at);
        ASSERT_TRUE(waitFor([&] { return control->property("hovered").toBool(); }));
        ASSERT_TRUE(waitUntilSettled(*view));
        const QImage before = view->grabWindow();

        clickAt(view.get(), at);
        ASSERT_EQ(model.screen(), c.to);
        // The incoming page is readied first; then the fade starts, and is held.
        ASSERT_TRUE(waitFor([&] { return fade->property("paused").toBool(); }));
        QQuickItem* outgoing = page(root, false);
        QQuickItem* incoming = page(root, true);
        ASSERT_NE(outgoing, nullptr);
        ASSERT_NE(incoming, nullptr);
        ASSERT_TRUE(waitFor([&] { return laidOutAtItsSize(*view); }));
        // The held first step already shows a little of the incoming page: the outgoing one, drawn alone and
        // whole for the picture, shows as before the click, though it takes no input now.
        QQuickItem* incomingLoader = incoming->parentItem();
        QQuickItem* outgoingLoader = outgoing->parentItem();
        const qreal incomingOpacity = incomingLoader->opacity();
        const qreal outgoingOpacity = outgoingLoader->opacity();
        EXPECT_NEAR(incomingOpacity, oneFrameIn(*view), 1e-9) << "the fade's first step";
        incomingLoader->setOpacity(0);
        outgoingLoader->setOpacity(1);
        const QRect shows = outgoing->mapRectToScene(outgoing->boundingRect()).toAlignedRect();
        const QImage during = view->grabWindow();
        incomingLoader->setOpacity(incomingOpacity);
        outgoingLoader->setOpacity(outgoingOpacity);
        ASSERT_TRUE(before.rect().contains(shows) && during.rect().contains(shows));
        EXPECT_EQ(during.copy(shows), before.copy(shows)) << "the outgoing page changed its look";

        model.calls.clear();
        int clicked = 0;
        for (const char* name : {"vantor.back", "vantor.moreMenu", "vantor.quit"}) {
            QQuickItem* outgoingControl = findItem(outgoing, QLatin1String(name));
            if (!outgoingControl)
                continue;
            SCOPED_TRACE(name);
            ++clicked;
            clickAt(view.get(), centre(outgoingControl));
            QCoreApplication::processEvents();
            EXPECT_TRUE(model.calls.isEmpty()) << model.calls.join(u' ').toStdString();
            EXPECT_EQ(quits, 0);
            EXPECT_EQ(dismissals, 0);
            const QObject* menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
            EXPECT_TRUE(!menu || !menu->property("visible").toBool()) << "the menu opened";
            ASSERT_TRUE(fade->property("paused").toBool()) << "the fade started again";
        }
        EXPECT_GT(clicked, 0);

        const QList<QQuickItem*> incomingControls = controlsOf(incoming);
        ASSERT_FALSE(incomingControls.isEmpty());
        QStringList outgoingReached;
        for (int i = 0; i < 2 * (incomingControls.size() + controlsOf(outgoing).size()); ++i) {
            pressKey(view.get(), Qt::Key_Tab);
            QQuickItem* focus = view->activeFocusItem();
            ASSERT_NE(focus, nullptr);
            ASSERT_TRUE(within(focus, outgoing) || within(focus, incoming))
                << focus->objectName().toStdString();
            if (within(focus, outgoing))
                outgoingReached << focus->objectName();
        }
        EXPECT_TRUE(outgoingReached.isEmpty()) << "Tab reached " << outgoingReached.join(u' ').toStdString();
        EXPECT_TRUE(model.calls.isEmpty()) << model.calls.join(u' ').toStdString();

        for (QQuickItem* outgoingControl : controlsOf(outgoing)) {
            SCOPED_TRACE(outgoingControl->objectName().toStdString());
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(outgoingControl);
            ASSERT_NE(iface, nullptr);
            EXPECT_TRUE(iface->state().invisible);
            EXPECT_FALSE(iface->state().focusable);
            ASSERT_NE(iface->actionInterface(), nullptr);
            EXPECT_TRUE(iface->actionInterface()->actionNames().isEmpty());
        }
        for (QQuickItem* incomingControl : incomingControls) {
            SCOPED_TRACE(incomingControl->objectName().toStdString());
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(incomingControl);
            ASSERT_NE(iface, nullptr);
            EXPECT_FALSE(iface->state().invisible);
        }

        fade->setProperty("paused", false);
        EXPECT_TRUE(waitFor([&] { return !page(root, false); }));
    }
}

// On a clock of the test's, which moves on by one frame interval as each frame is synchronised, and by ten
// seconds at the third frame of the fade, as when the window holds its frames for a while or draws one
// slowly: the fade starts one frame interval in, moves on by whole frame intervals, eased in and out as Qt's
// InOutQuad curve, and from one frame to the next by two at most, after the held frame too, rather than
// skipping to its end; it is over with the frame in which the outgoing page would be fainter than a tenth.
TEST_F(PanelFadeTest, TheFadeMovesOnWithTheFramesAndAHeldFrameMakesItSkipNothing) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model, /*reduceMotion=*/false);
    QQuickItem* root = view->rootObject();
    QQuickItem* stack = findItem(root, QStringLiteral("vantor.screens"));
    auto* fade = root->findChild<ScreenFade*>(QStringLiteral("vantor.fade"));
    ASSERT_NE(stack, nullptr);
    ASSERT_NE(fade, nullptr);
    using std::chrono::nanoseconds;
    std::atomic<int64_t> now{0};
    fade->setClock([&] { return nanoseconds(now.load()); });
    const nanoseconds interval = frameInterval(*view);
    const nanoseconds held = std::chrono::seconds(10);
    constexpr int heldFrame = 3;
    std::vector<Frame> frames;
    int fadeFrames = 0;
    QObject::connect(
        view.get(), &QQuickWindow::afterSynchronizing, view.get(),
        [&] {
            frames.push_back(frameOf(stack));
            fadeFrames += frames.back().fading ? 1 : 0;
            now += (frames.back().fading && fadeFrames == heldFrame ? held : interval).count();
        },
        Qt::DirectConnection);

    model.selectScreen(Screen::permissions);
    ASSERT_TRUE(waitUntilSettled(*view));
    ASSERT_TRUE(waitFor([&] { return !frames.back().fading; })) << "a frame after the fade";

    // How far into the fade a frame was, in frame intervals, from what it showed: by Qt's curve, inverted.
    const double duration = double(std::chrono::milliseconds(fade->duration()) / nanoseconds(1));
    const QEasingCurve inOut(QEasingCurve::InOutQuad);
    const auto intervalsIn = [&](qreal shown) {
        double low = 0;
        double high = 1;
        for (int i = 0; i < 60; ++i) {
            const double middle = (low + high) / 2;
            (inOut.valueForProgress(middle) < shown ? low : high) = middle;
        }
        return low * duration / double(interval.count());
    };
    std::vector<double> played;
    for (const Frame& frame : frames) {
        if (frame.fading) {
            EXPECT_NEAR(frame.outgoing, 1 - frame.incoming, 1e-9);
            played.push_back(intervalsIn(frame.incoming));
        }
    }
    ASSERT_GT(played.size(), size_t(heldFrame));
    EXPECT_NEAR(played.front(), 1, 1e-6) << "the first frame of the fade is one frame interval in";
    for (size_t i = 1; i < played.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1) + " of the fade");
        EXPECT_NEAR(played[i], std::round(played[i]), 1e-6) << "whole frame intervals in";
        EXPECT_GE(played[i], played[i - 1] - 1e-6);
        EXPECT_LE(played[i], played[i - 1] + 2 + 1e-6) << "skipped";
    }
    // Then the frame after the last one of the fade shows the incoming page alone: one interval on, the
    // outgoing page would have been fainter than a tenth, where the last frame of the fade showed it plainly.
    EXPECT_EQ(frames.back().incoming, 1);
    EXPECT_EQ(frames.back().outgoing, -1) << "the outgoing page is gone";
    const double lastOutgoing =
        1 - inOut.valueForProgress(played.back() * double(interval.count()) / duration);
    const double nextOutgoing =
        1 - inOut.valueForProgress((played.back() + 1) * double(interval.count()) / duration);
    EXPECT_GE(lastOutgoing, 0.1);
    EXPECT_LT(nextOutgoing, 0.1);
}

// Where the incoming page is taller, it is readied first at the old height: drawn, cut at the stack's edge,
// with the outgoing page, as the fade draws them (both translucent), but so that no pixel changes by more
// than a level, nor so faint that Qt Quick leaves it out, glyphs and images unprepared. Then the first frame
// at its height shows it already: partly, the fade under way with the outgoing page still there; at once and
// whole, with reduced motion.
TEST_F(PanelFadeTest, TheTallerPageIsReadiedUnseenAndTheFirstFrameAtItsHeightShowsIt) {
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "fading");
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        auto view = makeView(model, reduceMotion);
        QQuickItem* stack = findItem(view->rootObject(), QStringLiteral("vantor.screens"));
        ASSERT_NE(stack, nullptr);
        const qreal before = stack->height();
        std::vector<Frame> frames;
        QObject::connect(
            view.get(), &QQuickWindow::afterSynchronizing, view.get(),
            [&] { frames.push_back(frameOf(stack)); }, Qt::DirectConnection);

        model.selectScreen(Screen::permissions);
        ASSERT_TRUE(waitUntilSettled(*view));
        const qreal after = stack->height();
        ASSERT_GT(after, before) << "the permission page is the taller";
        const auto readied =
            std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.readying; });
        ASSERT_NE(readied, frames.end());
        EXPECT_EQ(readied->stackHeight, before);
        EXPECT_TRUE(readied->clipped);
        // Qt Quick's limits: what is fainter than 0.001 is left out, what is more opaque than 0.999 drawn as
        // opaque; a level is 1/255.
        EXPECT_GT(readied->incoming, 0.001);
        EXPECT_LT(readied->incoming, 1.0 / 255);
        EXPECT_LT(readied->outgoing, 0.999);
        EXPECT_GT(readied->outgoing, 1 - 1.0 / 255);
        const auto first = std::find_if(frames.begin(), frames.end(),
                                        [&](const Frame& f) { return f.stackHeight == after; });
        ASSERT_NE(first, frames.end());
        if (reduceMotion) {
            EXPECT_EQ(first->incoming, 1);
            EXPECT_EQ(first->outgoing, -1) << "the outgoing page is gone";
        } else {
            EXPECT_TRUE(first->fading);
            EXPECT_GE(first->incoming, oneFrameIn(*view) - 1e-9) << "the fade is one frame interval in";
            EXPECT_LT(first->incoming, 1);
            EXPECT_GT(first->outgoing, 0);
        }
    }
}

// Once the user has acted on the panel (here the pointer comes over it) or opened it (the popup from its
// icon), while it idles (shown, drawing nothing), each screen not shown yet is prepared once, the permission
// screen first: its page is readied beside the one shown as for a change (not counting, clipped, too faint to
// change a pixel), drawn in one frame, and let go. It acts on nothing (the permission page reads no
// permissions), and the panel keeps its screen and its height; a screen shown already is not prepared.
TEST_F(PanelFadeTest, EachScreenNotShownYetIsDrawnOnceUnseenWhileThePanelIdles) {
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened by the user" : "the user acted");
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        auto view = makeView(model);
        QQuickItem* stack = findItem(view->rootObject(), QStringLiteral("vantor.screens"));
        ASSERT_NE(stack, nullptr);
        ASSERT_TRUE(waitUntilSettled(*view));
        const qreal height = stack->height();
        model.calls.clear();
        struct Prepared {
            QString screen;
            Frame frame;
            qreal opacity = 0;
        };
        std::vector<Prepared> prepared;
        QObject::connect(
            view.get(), &QQuickWindow::afterSynchronizing, view.get(),
            [&] {
                QQuickItem* readying = loaderOf(stack, "readying");
                auto* page = readying ? readying->property("item").value<QQuickItem*>() : nullptr;
                if (page)
                    prepared.push_back({page->property("entry").value<ScreenView>().name, frameOf(stack),
                                        readying->opacity()});
            },
            Qt::DirectConnection);
        const auto drawn = [&] {
            return stack->property("drawn").toMap().keys();
        };
        EXPECT_EQ(drawn(), QStringList{QStringLiteral("status")}) << "prepared before the user came";
        if (opened)
            view->openedByUser();
        else
            moveTo(view.get(), centre(stack));
        ASSERT_TRUE(waitFor(
            [&] {
                return drawn().size() == 3 && !stack->property("changing").toBool() &&
                       !QQuickTest::qIsPolishScheduled(view.get());
            },
            20000))
            << qPrintable(drawn().join(QLatin1Char(',')));

        QStringList screens;
        for (const Prepared& p : prepared) {
            SCOPED_TRACE(p.screen.toStdString());
            screens << p.screen;
            EXPECT_EQ(p.frame.stackHeight, height);
            EXPECT_TRUE(p.frame.clipped);
            EXPECT_EQ(p.frame.incoming, 1) << "the page shown";
            EXPECT_GT(p.opacity, 0.001);
            EXPECT_LT(p.opacity, 1.0 / 255);
        }
        screens.removeDuplicates();
        EXPECT_EQ(screens, (QStringList{QStringLiteral("permissions"), QStringLiteral("setup")}));
        EXPECT_FALSE(model.calls.contains(QStringLiteral("refreshPermissions")))
            << qPrintable(model.calls.join(QLatin1Char(',')));
        EXPECT_EQ(model.screen(), Screen::status);
        EXPECT_EQ(stack->height(), height);
        for (QQuickItem* loader : stack->childItems()) {
            if (loader != loaderOf(stack, "current")) {
                EXPECT_EQ(loader->property("item").value<QQuickItem*>(), nullptr) << "a prepared page let go";
            } else {
                EXPECT_EQ(loader->opacity(), 1) << "the page shown";
            }
        }
    }
}

// On a panel too short for the permission page but not for the status page, the scroll bar goes with the
// permission page: during a change of screens either way, it shows as much as that page does, and not while
// that page is readied unseen.
TEST_F(PanelFadeTest, TheScrollBarShowsAsMuchAsThePageThatNeedsIt) {
    for (const bool toPermissions : {true, false}) {
        SCOPED_TRACE(toPermissions ? "to the permission screen" : "back to the status screen");
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        auto view = makeView(model, /*reduceMotion=*/false);
        QQuickItem* root = view->rootObject();
        QQuickItem* stack = findItem(root, QStringLiteral("vantor.screens"));
        QQuickItem* bar = findItem(root, QStringLiteral("vantor.scrollBar"));
        ASSERT_NE(stack, nullptr);
        ASSERT_NE(bar, nullptr);
        const int statusHeight = root->property("naturalHeight").toInt();
        model.setScreen(Screen::permissions);
        ASSERT_TRUE(waitUntilSettled(*view));
        const int permissionsHeight = root->property("naturalHeight").toInt();
        ASSERT_GT(permissionsHeight, statusHeight + 2);
        view->setPanelHeightLimit((statusHeight + permissionsHeight) / 2);
        if (toPermissions) {
            model.setScreen(Screen::status);
            ASSERT_TRUE(waitUntilSettled(*view));
        }
        ASSERT_EQ(bar->isVisible(), !toPermissions) << "only the permission page needs the bar";

        // As each frame is synchronised: how much the bar shows, and how much the permission page does.
        struct Shown {
            bool fading;
            qreal bar;
            qreal page;
        };
        std::vector<Shown> frames;
        QObject::connect(
            view.get(), &QQuickWindow::afterSynchronizing, view.get(),
            [&] {
                QQuickItem* loader = loaderShowing(stack, QStringLiteral("vantor.permissionsScreen"));
                const bool readying = loader && loader == loaderOf(stack, "readying");
                frames.push_back({stack->property("fading").toBool(), bar->isVisible() ? bar->opacity() : 0,
                                  loader && !readying ? loader->opacity() : 0});
            },
            Qt::DirectConnection);
        model.selectScreen(toPermissions ? Screen::permissions : Screen::status);
        ASSERT_TRUE(waitUntilSettled(*view));
        ASSERT_TRUE(waitFor([&] { return !frames.back().fading; })) << "a frame after the fade";

        int partly = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_NEAR(frames[i].bar, frames[i].page, 1e-9) << "frame " << i;
            partly += frames[i].fading && frames[i].bar > 0 && frames[i].bar < 1 ? 1 : 0;
        }
        EXPECT_GT(partly, 0) << "the bar faded with its page";
        EXPECT_EQ(bar->isVisible(), toPermissions);
        EXPECT_EQ(bar->opacity(), 1);
    }
}
