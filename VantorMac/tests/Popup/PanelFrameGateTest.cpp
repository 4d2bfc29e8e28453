// The popup's frame gate alone, on a window of its own making: when frames wait for the answer to a geometry,
// when they go on, and what shows of the window meanwhile. The window system is
// played by the test: sequence numbers and configure notifications.

#include "VantorMac/Popup/PanelFrameGate.h"

#include "tests/support/CaseName.h"
#include "tests/support/CoroutineTest.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace PanelFrameGateTests {

using VantorMac::PanelFrameGate;
using namespace std::chrono_literals;

std::string text(const std::optional<QRect>& rect) {
    if (!rect)
        return "none";
    return std::to_string(rect->x()) + "," + std::to_string(rect->y()) + " " + std::to_string(rect->width()) +
           "x" + std::to_string(rect->height());
}

// The window the gate guards: the parts it was told to show, in order. `sequence` is the last request sent
// on its connection.
class FakeWindow final : public PanelFrameGate::Window {
public:
    void reshape(const std::optional<QRect>& part) override { shown.push_back(part); }
    void resume() override {
        ++resumes;
        if (onResume)
            onResume();
    }
    void redraw(bool whole) override { redraws.push_back(whole); }

    uint16_t sequence = 100;
    std::vector<std::optional<QRect>> shown;
    int resumes = 0;
    std::function<void()> onResume;
    std::vector<bool> redraws;
};

const QSize windowSize(400, 800);

// A gate on a shown window of 400x800 that shows `card`.
class GateFixture {
protected:
    void showIn(const QRect& card, qreal ratio = 1) {
        gate.setLimit(1h);
        gate.setWindowSize(windowSize, ratio);
        gate.showExactly(card);
        gate.setShown(true);
        ASSERT_FALSE(gate.waiting());
    }

    FakeWindow window;
    PanelFrameGate gate{window};
};

class PanelFrameGateTest : public GateFixture, public ::testing::Test {};

// The card grows: what shows grows at once, before the frame that draws it, and the frames go on, as no
// other client stands between the window's shape and the screen.
TEST_F(PanelFrameGateTest, AGrowthShowsAtOnceAndHoldsNoFrame) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 600, 400, 200}));
    gate.showAtLeast({0, 500, 400, 300});
    EXPECT_EQ(gate.shownPart(), QRect(0, 500, 400, 300)) << text(gate.shownPart());
    ASSERT_EQ(window.shown.size(), 2u);
    EXPECT_EQ(window.shown.back(), QRect(0, 500, 400, 300));
    EXPECT_FALSE(gate.waiting());
    EXPECT_FALSE(gate.holdFrame());
    // As large as the window: all of it shows, unshaped.
    gate.showAtLeast({0, 0, 400, 800});
    EXPECT_EQ(gate.shownPart(), std::nullopt);
    EXPECT_EQ(window.shown.back(), std::nullopt);
}

// The frames wait for the window system's answer to a geometry asked for: the first configure notification
// made after the request, and then the window at the size it gave (logical at the window's ratio).
struct GeometryCase {
    const char* name;
    qreal ratio;
    // The configure notifications: made after the request or not, and of what native size.
    std::vector<std::pair<bool, QSize>> configured;
    // The size the window then reports, if it changes.
    std::optional<QSize> reported;
    bool ends;
};

const GeometryCase geometryCases[] = {
    {"AnsweredAtTheSizeAsked", 1, {{true, {400, 700}}}, QSize(400, 700), true},
    {"AnsweredAtTheSizeAskedAtAFractionalScale", 1.5, {{true, {600, 1051}}}, QSize(400, 701), true},
    {"AnsweredWithTheSizeItHas", 1.5, {{true, {600, 1200}}}, std::nullopt, true},
    {"NotYetAtTheSizeAnswered", 1, {{true, {400, 700}}}, std::nullopt, false},
    {"OnlyANotificationFromBeforeTheRequest", 1, {{false, {400, 700}}}, QSize(400, 700), false},
    {"TheFirstAnswerCounts", 1, {{true, {400, 700}}, {true, {400, 600}}}, QSize(400, 600), false},
};

void PrintTo(const GeometryCase& c, std::ostream* out) {
    *out << c.name;
}

class PanelFrameGateGeometryTest : public GateFixture, public ::testing::TestWithParam<GeometryCase> {};

TEST_P(PanelFrameGateGeometryTest, FramesWaitForTheFirstAnswerAfterTheRequestAndTheWindowAtItsSize) {
    const GeometryCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}, c.ratio));
    const uint16_t mark = ++window.sequence;
    ++window.sequence; // the request
    gate.geometryAsked(mark);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    for (const auto& [after, size] : c.configured)
        gate.configured(after ? ++window.sequence : mark, size);
    // The answer is taken up once the window system had its say on the notification.
    QCoreApplication::sendPostedEvents();
    if (c.reported) {
        gate.setWindowSize(*c.reported, c.ratio);
        gate.geometryReported(false);
    }
    EXPECT_EQ(gate.waiting(), !c.ends);
    EXPECT_EQ(window.resumes, c.ends ? 1 : 0);
    EXPECT_EQ(window.redraws, c.ends ? std::vector<bool>{false} : std::vector<bool>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelFrameGateGeometryTest, ::testing::ValuesIn(geometryCases),
                         VantorTest::caseName<GeometryCase>);

// Where the window is now where it asked to be, the wait is over whatever notification came.
TEST_F(PanelFrameGateTest, TheWindowWhereItAskedToBeEndsTheGeometrysWait) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    gate.geometryAsked(++window.sequence);
    gate.geometryReported(false);
    EXPECT_TRUE(gate.waiting());
    gate.geometryReported(true);
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 1);
}

// Should the answer never come, the limit ends each kind of wait, and the frames held are drawn.
TEST_F(PanelFrameGateTest, TheLimitEndsAWaitThatGetsNoAnswer) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    std::vector<std::string> ranOut;
    QObject::connect(&gate, &PanelFrameGate::waitRanOut, &gate,
                     [&](const char* forWhat) { ranOut.emplace_back(forWhat); });
    gate.setLimit(1ms);
    gate.geometryAsked(++window.sequence);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !ranOut.empty(); }, 20s));
    EXPECT_EQ(ranOut, std::vector<std::string>{"a geometry"});
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 1);
    EXPECT_EQ(window.redraws, std::vector<bool>{false});
}

// Hidden, the gate waits for nothing and holds nothing: a wait under way ends without a frame, and none
// starts until it shows again.
TEST_F(PanelFrameGateTest, AHiddenGateWaitsForNothing) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    gate.geometryAsked(++window.sequence);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    EXPECT_TRUE(gate.holdExposure());
    gate.setShown(false);
    EXPECT_FALSE(gate.waiting());
    EXPECT_FALSE(gate.holdFrame());
    EXPECT_FALSE(gate.holdExposure());
    gate.configured(++window.sequence, {400, 700});
    EXPECT_EQ(window.resumes, 0);
    EXPECT_TRUE(window.redraws.empty());
}

// What shows shrinks only after a frame drew the smaller card, for the window as it is, and keeps the card as
// it is now; not while the frames wait, nor while hidden.
struct ShrinkCase {
    const char* name;
    QRect shown;
    QRect card;   // as the frame swapped drew it
    QSize window; // that frame's window
    QRect wanted; // the card now
    bool waitingForGeometry;
    bool hidden;
    std::optional<QRect> shrinksTo;
};

const ShrinkCase shrinkCases[] = {
    {"TheFrameDrewTheSmallerCard",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 200},
     false,
     false,
     QRect(0, 0, 400, 200)},
    {"AtTheBottom",
     {0, 500, 400, 300},
     {0, 600, 400, 200},
     windowSize,
     {0, 600, 400, 200},
     false,
     false,
     QRect(0, 600, 400, 200)},
    {"TheFrameDrewTheLargerCard",
     {0, 0, 400, 300},
     {0, 0, 400, 300},
     windowSize,
     {0, 0, 400, 200},
     false,
     false,
     std::nullopt},
    {"TheCardGrewAgainSinceThatFrame",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 250},
     false,
     false,
     QRect(0, 0, 400, 250)},
    {"TheFrameWasOfAnotherWindowSize",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     {400, 700},
     {0, 0, 400, 200},
     false,
     false,
     std::nullopt},
    {"WhileTheFramesWaitForAGeometry",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 200},
     true,
     false,
     std::nullopt},
    {"Hidden", {0, 0, 400, 300}, {0, 0, 400, 200}, windowSize, {0, 0, 400, 200}, false, true, std::nullopt},
};

void PrintTo(const ShrinkCase& c, std::ostream* out) {
    *out << c.name;
}

class PanelFrameGateShrinkTest : public GateFixture, public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(PanelFrameGateShrinkTest, WhatShowsShrinksAfterAFrameDrewTheSmallerCard) {
    const ShrinkCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn(c.shown));
    if (c.waitingForGeometry)
        gate.geometryAsked(++window.sequence);
    if (c.hidden)
        gate.setShown(false);
    const size_t reshapes = window.shown.size();
    EXPECT_EQ(gate.shrinkAfter(c.card, c.window, c.wanted), c.shrinksTo)
        << text(gate.shrinkAfter(c.card, c.window, c.wanted));
    gate.frameSwapped(c.card, c.window, c.wanted);
    EXPECT_EQ(gate.shownPart(), c.shrinksTo.value_or(c.shown)) << text(gate.shownPart());
    EXPECT_EQ(window.shown.size(), reshapes + (c.shrinksTo ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelFrameGateShrinkTest, ::testing::ValuesIn(shrinkCases),
                         VantorTest::caseName<ShrinkCase>);

// A shrink the window sent itself, with the frame that drew the smaller card, is taken as it is: nothing is
// sent again, and a later frame of the larger card shrinks nothing back out.
TEST_F(PanelFrameGateTest, AShrinkSentWithAFrameIsTakenAsItIs) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 300}));
    const size_t reshapes = window.shown.size();
    gate.takeShown(QRect(0, 0, 400, 100));
    EXPECT_EQ(gate.shownPart(), QRect(0, 0, 400, 100));
    gate.frameSwapped({0, 0, 400, 200}, windowSize, {0, 0, 400, 100});
    EXPECT_EQ(gate.shownPart(), QRect(0, 0, 400, 100));
    EXPECT_EQ(window.shown.size(), reshapes);
}

// As the wait ends, the window takes up what changed meanwhile, which may make it wait again: the frames held
// are drawn once that wait is over too, and a held exposure draws the whole window.
TEST_F(PanelFrameGateTest, WhatWasHeldIsDrawnOnceAfterTheLastWait) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    gate.geometryAsked(++window.sequence);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    EXPECT_TRUE(gate.holdExposure());
    window.onResume = [&] {
        window.onResume = nullptr;
        gate.geometryAsked(++window.sequence);
    };
    gate.geometryReported(true);
    EXPECT_EQ(window.resumes, 1);
    EXPECT_TRUE(gate.waiting()) << "the room changed on meanwhile";
    EXPECT_TRUE(window.redraws.empty());
    gate.geometryReported(true);
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 2);
    EXPECT_EQ(window.redraws, std::vector<bool>{true});
}

} // namespace PanelFrameGateTests
