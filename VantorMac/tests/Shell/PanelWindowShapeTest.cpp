// The popup's shape with its frame gate, as a render thread of its own draws the frames: what the X server
// shows of the window once each frame is up. A thread of the test's plays the render thread (each frame
// synchronised while the GUI thread waits, then rendered and swapped while it runs on); the window is a
// panel's, shown on an X server of the test's own without a compositor, and the card whose part shows is an
// item the test places.

#include "VantorMac/Popup/PanelWindowShape.h"
#include "VantorMac/Popup/PanelFrameGate.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"
#include "VantorMac/tests/Shell/PanelFrames.h"
#include "tests/support/CaseName.h"

#include <QGuiApplication>
#include <QQuickItem>

#include <xcb/shape.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace PanelWindowShapeTests {

using namespace VantorMac;
using namespace std::chrono_literals;
using VantorTest::rectText;

// Where the card is, as the test says.
class TestLayout final : public PanelWindowShape::Layout {
public:
    QSize reportedSize() const override { return size; }
    QRect cardInWindow() const override { return card; }

    QSize size;
    QRect card;
};

// The gate's window: what shows goes to the shape, as the popup's window does it.
class GateWindow final : public PanelFrameGate::Window {
public:
    void reshape(const std::optional<QRect>& part) override { shape->reshape(part); }
    void resume() override {}
    void redraw(bool) override {}

    PanelWindowShape* shape = nullptr;
};

// The card shrinks, and the frame that draws it smaller is synchronised; before that frame is swapped the
// card changes again. What shows once that frame is up, and once the next one (of the card as it is now) is.
struct Case {
    const char* name;
    int rowsThen; // the card's height as the next frame draws it
    int afterShrunkFrame;
    int afterNextFrame;
};

const Case cases[] = {
    {"GrowsAgainToLessThanItWas", 400, 400, 400},
    {"GrowsAgainBeyondWhatItWas", 600, 600, 600},
    {"ShrinksAgain", 250, 300, 250},
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PanelWindowShapeTest : public ::testing::TestWithParam<Case> {
protected:
    // The card, `rows` tall at the window's bottom, where the test's item and the layout have it.
    QRect cardOf(int rows) const { return {0, window.height() - rows, window.width(), rows}; }
    void placeCard(int rows) {
        layout.card = cardOf(rows);
        card->setPosition(layout.card.topLeft());
        card->setSize(layout.card.size());
    }

    // A frame on the render thread: synchronised (the GUI thread waits meanwhile), and then, if `swapped`,
    // rendered, swapped and ended, after `meanwhile` ran on the GUI thread. The GUI thread then takes up the
    // swap.
    void frame(const std::function<void()>& meanwhile = {}) {
        std::thread([&] { shape->frameSynchronized(); }).join();
        if (meanwhile)
            meanwhile();
        std::thread([&] {
            shape->frameRendered();
            shape->frameSwapped();
            shape->frameEnded();
        }).join();
        QCoreApplication::sendPostedEvents();
    }

    // What the server shows of the window: its bounding shape's extent (the whole window where unshaped).
    QRect shownOnServer() const {
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        const auto id = xcb_window_t(view->winId());
        const VantorTest::XReply<xcb_shape_query_extents_reply_t> shape(
            xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, id), nullptr));
        if (!shape || !shape->bounding_shaped)
            return QRect(QPoint(), window);
        return {shape->bounding_shape_extents_x, shape->bounding_shape_extents_y,
                shape->bounding_shape_extents_width, shape->bounding_shape_extents_height};
    }

    const QSize window{360, 800};
    PanelPreviewModel model;
    std::unique_ptr<PanelView> view;
    std::unique_ptr<QQuickItem> card;
    TestLayout layout;
    GateWindow gateWindow;
    std::unique_ptr<PanelFrameGate> gate;
    std::unique_ptr<PanelWindowShape> shape;
};

TEST_P(PanelWindowShapeTest, WhatShowsIsTheCardOfTheFrameUpOrMoreOfItsRoomBeforeALargerOne) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::runCurrentTestOnXServer(QSize(1280, 1024));
        return;
    }
    const Case& c = GetParam();
    model.applyPreviewState(QStringLiteral("paired"));
    view = std::make_unique<PanelView>(&model);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    view->setGeometry(QRect(QPoint(100, 100), window));
    ASSERT_NE(view->rootObject(), nullptr);
    view->rootObject()->setSize(window);
    card = std::make_unique<QQuickItem>(view->contentItem());
    layout.size = window;
    placeCard(500);
    gate = std::make_unique<PanelFrameGate>(gateWindow);
    shape = std::make_unique<PanelWindowShape>(*view, layout, *gate, card.get(), false);
    gateWindow.shape = shape.get();
    gate->setLimit(1h);
    gate->setWindowSize(window, view->devicePixelRatio());
    gate->showExactly(layout.card);
    gate->setShown(true);
    view->show();
    ASSERT_TRUE(VantorTest::spinUntil([&] { return view->isExposed(); }, 10s));
    ASSERT_EQ(rectText(shownOnServer()), rectText(cardOf(500)));

    // Smaller: what shows goes with the frame that draws it. The card changes again before that frame is
    // swapped.
    placeCard(300);
    shape->showAtLeast(layout.card);
    frame([&] {
        placeCard(c.rowsThen);
        shape->showAtLeast(layout.card);
    });
    EXPECT_EQ(rectText(shownOnServer()), rectText(cardOf(c.afterShrunkFrame)))
        << "once the frame of 300 rows is up";
    frame();
    EXPECT_EQ(rectText(shownOnServer()), rectText(cardOf(c.afterNextFrame)))
        << "once the frame of " << c.rowsThen << " rows is up";
    EXPECT_EQ(rectText(gate->shownRect()), rectText(cardOf(c.afterNextFrame))) << "as the gate has it";
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelWindowShapeTest, ::testing::ValuesIn(cases), VantorTest::caseName<Case>);

} // namespace PanelWindowShapeTests
