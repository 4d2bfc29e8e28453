// The popup's frame gate alone, on a window of its own making: when frames wait for a window manager's frame
// and for its answer to a geometry, when they go on, and what shows of the window meanwhile. The window
// system is played by the test: sequence numbers, shapes in native pixels, the manager's notifications.

#include "VantorMac/App/PanelFrameGate.h"

#include "tests/support/CoroutineTest.h"

#include <QCoreApplication>
#include <QRectF>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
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

// The window system's pixels that a part of the window covers at `ratio`: all of them, as the X side sends
// it.
QRect nativeOf(const QRect& part, qreal ratio) {
    return QRectF(part.x() * ratio, part.y() * ratio, part.width() * ratio, part.height() * ratio)
        .toAlignedRect();
}

// The window the gate guards, as the X side is: a change of its shape is one request after a mark (a request
// of its own), and the server then holds the part's native pixels. `sequence` is the last request sent.
class FakeWindow final : public PanelFrameGate::Window {
public:
    PanelFrameGate::Shape reshape(const std::optional<QRect>& part) override {
        shown.push_back(part);
        PanelFrameGate::Shape shape;
        if (part)
            shape.extents = nativeOf(*part, ratio);
        shape.mark = ++sequence;
        ++sequence;
        return shape;
    }
    void resume() override {
        ++resumes;
        if (onResume)
            onResume();
    }
    void redraw(bool whole) override { redraws.push_back(whole); }

    // An event the server made once it had carried out the last request; and one it made just before.
    uint16_t after() const { return sequence; }
    uint16_t before() const { return uint16_t(sequence - 1); }

    qreal ratio = 1;
    uint16_t sequence = 100;
    std::vector<std::optional<QRect>> shown;
    int resumes = 0;
    std::function<void()> onResume;
    std::vector<bool> redraws;
};

const QSize windowSize(400, 800);
constexpr uint32_t frameId = 7;

// A gate on a shown window of 400x800 that shows `card`, in a frame that shows it, at `offset` in the frame.
class GateFixture {
protected:
    void showIn(const QRect& card, qreal ratio = 1, QPoint offset = {}, uint16_t firstSequence = 100) {
        window.ratio = ratio;
        window.sequence = firstSequence;
        gate.setLimit(1h);
        gate.setWindowSize(windowSize, ratio);
        gate.showExactly(card);
        gate.setShown(true);
        frame = {frameId, offset, nativeOf(card, ratio).translated(offset), window.after()};
        gate.frameChanged(frame);
        ASSERT_FALSE(gate.waiting());
    }
    // The frame's shape as the manager sets it to follow `part` of the window.
    std::optional<QRect> frameFor(const QRect& part) const {
        return nativeOf(part, window.ratio).translated(frame.offset);
    }

    FakeWindow window;
    PanelFrameGate gate{window};
    PanelFrameGate::Frame frame;
};

// The card grows; the frame's shape comes after, and the frames drawn meanwhile wait for one that shows all
// that shows of the window, as the manager set it after that change.
enum class FrameShape {
    grownWindow,      // the window's new shape
    formerWindow,     // the window's shape before it grew
    none,             // the manager took the frame's shape away
    grownAtItsCorner, // the window's new shape, as if it lay at the frame's corner
    grownLessTopRow,  // one native row short
};

struct FrameShapeCase {
    const char* name;
    qreal ratio;
    QPoint offset;
    QRect from;
    QRect to;
    bool madeAfterTheChange;
    FrameShape shape;
    bool ends;
    uint16_t firstSequence = 100;
};

const FrameShapeCase frameShapeCases[] = {
    {"ShapedToTheGrownWindow",
     1,
     {},
     {0, 0, 400, 200},
     {0, 0, 400, 300},
     true,
     FrameShape::grownWindow,
     true},
    {"ShapedSoBeforeTheWindowGrew",
     1,
     {},
     {0, 0, 400, 200},
     {0, 0, 400, 300},
     false,
     FrameShape::grownWindow,
     false},
    {"ShapedAfterToTheFormerWindow",
     1,
     {},
     {0, 0, 400, 200},
     {0, 0, 400, 300},
     true,
     FrameShape::formerWindow,
     false},
    {"ShapeTakenAway", 1, {}, {0, 0, 400, 200}, {0, 0, 400, 300}, true, FrameShape::none, true},
    {"AtAnOffset", 1, {5, 24}, {0, 600, 400, 200}, {0, 500, 400, 300}, true, FrameShape::grownWindow, true},
    {"AtAnOffsetShapedAsAtTheCorner",
     1,
     {5, 24},
     {0, 600, 400, 200},
     {0, 500, 400, 300},
     true,
     FrameShape::grownAtItsCorner,
     false},
    // At 1.5, a card at an odd logical y starts and ends mid-pixel: the window system holds all the pixels it
    // touches, and the manager copies exactly those.
    {"AtAFractionalScale",
     1.5,
     {},
     {0, 499, 400, 301},
     {0, 399, 400, 401},
     true,
     FrameShape::grownWindow,
     true},
    {"AtAFractionalScaleOneRowShort",
     1.5,
     {},
     {0, 499, 400, 301},
     {0, 399, 400, 401},
     true,
     FrameShape::grownLessTopRow,
     false},
    {"AsTheSequenceWraps",
     1,
     {},
     {0, 0, 400, 200},
     {0, 0, 400, 300},
     true,
     FrameShape::grownWindow,
     true,
     65532},
    {"SoBeforeAsTheSequenceWraps",
     1,
     {},
     {0, 0, 400, 200},
     {0, 0, 400, 300},
     false,
     FrameShape::grownWindow,
     false,
     65532},
};

void PrintTo(const FrameShapeCase& c, std::ostream* out) {
    *out << c.name;
}

// Told by the frame's shape notification, or read with the frame afresh (as after a reparenting).
class PanelFrameGateShapeTest : public GateFixture,
                                public ::testing::TestWithParam<std::tuple<FrameShapeCase, bool>> {};

TEST_P(PanelFrameGateShapeTest, AGrowthWaitsForTheFramesShapeMadeAfterItThatHoldsTheWindow) {
    const auto& [c, read] = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn(c.from, c.ratio, c.offset, c.firstSequence));
    const std::optional<QRect> grown = frameFor(c.to);
    const std::optional<QRect> shapes[] = {grown, frameFor(c.from), std::nullopt, nativeOf(c.to, c.ratio),
                                           grown->adjusted(0, 1, 0, 0)};
    const auto report = [&](uint16_t sequence, const std::optional<QRect>& shape) {
        if (read)
            gate.frameChanged({frameId, c.offset, shape, sequence});
        else
            gate.frameShaped(sequence, shape);
    };

    gate.showAtLeast(c.to);
    // What shows grew at once, before any frame that draws it.
    EXPECT_EQ(gate.shownPart(), c.to) << text(gate.shownPart());
    ASSERT_EQ(window.shown.size(), 2u);
    EXPECT_EQ(window.shown.back(), c.to);
    ASSERT_TRUE(gate.waitingForFrame()) << "the frame's shape is older than the window's";
    EXPECT_TRUE(gate.holdFrame());
    EXPECT_TRUE(gate.holdFrame());

    report(c.madeAfterTheChange ? window.after() : window.before(), shapes[int(c.shape)]);
    EXPECT_EQ(gate.waitingForFrame(), !c.ends) << "frame shaped " << text(shapes[int(c.shape)]);
    EXPECT_EQ(gate.holdFrame(), !c.ends);
    if (!c.ends) {
        EXPECT_EQ(window.resumes, 0);
        EXPECT_TRUE(window.redraws.empty());
        // Until the frame follows the window.
        report(window.after(), grown);
        EXPECT_FALSE(gate.waitingForFrame());
    }
    EXPECT_EQ(window.resumes, 1);
    // The frames held meanwhile are drawn once.
    EXPECT_EQ(window.redraws, std::vector<bool>{false});
    EXPECT_FALSE(gate.holdFrame());
    EXPECT_EQ(window.shown.size(), 2u) << "what shows did not change as the wait ended";
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelFrameGateShapeTest,
                         ::testing::Combine(::testing::ValuesIn(frameShapeCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FrameShapeCase, bool>>& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "Read" : "Notified");
                         });

class PanelFrameGateTest : public GateFixture, public ::testing::Test {};

// The manager took up a shrink of the window only after the card grew again: its frame's shape, larger, from
// before the shrink, is about to go; the shrink's own, made before the growth, is stale too.
TEST_F(PanelFrameGateTest, AFrameShapeOlderThanTheWindowsLastChangeDoesNotEndAGrowthsWait) {
    const QRect large(0, 0, 400, 300);
    const QRect small(0, 0, 400, 200);
    ASSERT_NO_FATAL_FAILURE(showIn(large));
    // A frame drew the card smaller: what shows shrinks with it.
    gate.frameSwapped(small, windowSize, small);
    ASSERT_EQ(gate.shownPart(), small) << text(gate.shownPart());
    const uint16_t shrunk = window.after();
    gate.showAtLeast(large);
    EXPECT_TRUE(gate.waitingForFrame()) << "the frame's shape, read before the shrink, still holds the card";
    gate.frameShaped(shrunk, frameFor(small));
    EXPECT_TRUE(gate.waitingForFrame()) << "the shrink's frame shape came before the growth";
    gate.frameShaped(window.after(), frameFor(large));
    EXPECT_FALSE(gate.waitingForFrame());
    EXPECT_EQ(window.resumes, 1);
}

// A manager that never shaped the frame is taken to leave it unshaped; one that did is waited for, until the
// window is in a frame of another.
TEST_F(PanelFrameGateTest, AFrameNeverShapedIsNotWaitedForOneShapedOnceIs) {
    const QRect cards[] = {{0, 300, 400, 100}, {0, 200, 400, 200}, {0, 100, 400, 300}, {0, 0, 400, 400}};
    window.sequence = 100;
    gate.setLimit(1h);
    gate.setWindowSize(windowSize, 1);
    gate.showExactly(cards[0]);
    gate.setShown(true);
    gate.frameChanged({frameId, {}, std::nullopt, window.after()});

    gate.showAtLeast(cards[1]);
    EXPECT_FALSE(gate.waiting()) << "a frame never shaped";
    EXPECT_FALSE(gate.holdFrame());

    gate.frameShaped(window.after(), frameFor(cards[1]));
    gate.showAtLeast(cards[2]);
    EXPECT_TRUE(gate.waitingForFrame()) << "a frame shaped once";
    // Its shape taken away after the change: the frame shows all of the window.
    gate.frameShaped(window.after(), std::nullopt);
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 1);
    // Unshaped now, but by a manager that shapes it: it may cut the window again.
    gate.frameSwapped(cards[1], windowSize, cards[1]);
    gate.showAtLeast(cards[2]);
    EXPECT_TRUE(gate.waitingForFrame()) << "a frame unshaped since before the change";
    gate.frameShaped(window.after(), std::nullopt);
    EXPECT_FALSE(gate.waiting());

    // In a frame of another manager (or the same one's new frame), never shaped so far.
    gate.frameChanged({frameId + 1, {}, std::nullopt, window.after()});
    gate.showAtLeast(cards[3]);
    EXPECT_FALSE(gate.waiting()) << "a new frame never shaped";
}

// Without a frame (a window of its own at the top level) nothing is waited for; once in one that is shaped,
// as the manager takes the window in, its shape counts.
TEST_F(PanelFrameGateTest, OnlyAWindowInAFrameWaitsForIt) {
    const QRect small(0, 0, 400, 200);
    const QRect large(0, 0, 400, 300);
    gate.setLimit(1h);
    gate.setWindowSize(windowSize, 1);
    gate.showExactly(small);
    gate.setShown(true);
    gate.frameShaped(window.after(), frameFor(small)); // not its frame: it has none
    gate.showAtLeast(large);
    EXPECT_FALSE(gate.waiting());
    gate.frameChanged({frameId, {}, frameFor(small), window.after()});
    EXPECT_TRUE(gate.shownRect().contains(large));
    gate.frameSwapped(small, windowSize, small);
    gate.showAtLeast(large);
    EXPECT_TRUE(gate.waitingForFrame());
    // Out of the frame again (the manager went): nothing to wait for.
    gate.frameChanged({});
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 1);
}

// The frames wait for the manager's answer to a geometry asked for: its first configure notification made
// after the request, and then the window at the size it gave (logical at the window's ratio).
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
    ASSERT_TRUE(gate.waitingForGeometry());
    EXPECT_TRUE(gate.holdFrame());
    for (const auto& [after, size] : c.configured)
        gate.configured(after ? ++window.sequence : mark, size);
    // The answer is taken up once the window system had its say on the notification.
    QCoreApplication::sendPostedEvents();
    if (c.reported) {
        gate.setWindowSize(*c.reported, c.ratio);
        gate.geometryReported(false);
    }
    EXPECT_EQ(gate.waitingForGeometry(), !c.ends);
    EXPECT_EQ(window.resumes, c.ends ? 1 : 0);
    EXPECT_EQ(window.redraws, c.ends ? std::vector<bool>{false} : std::vector<bool>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelFrameGateGeometryTest, ::testing::ValuesIn(geometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& param) {
                             return std::string(param.param.name);
                         });

// Where the window is now where it asked to be, the wait is over whatever notification came.
TEST_F(PanelFrameGateTest, TheWindowWhereItAskedToBeEndsTheGeometrysWait) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    gate.geometryAsked(++window.sequence);
    gate.geometryReported(false);
    EXPECT_TRUE(gate.waitingForGeometry());
    gate.geometryReported(true);
    EXPECT_FALSE(gate.waitingForGeometry());
    EXPECT_EQ(window.resumes, 1);
}

// Should the answer never come, the limit ends each kind of wait, and the frames held are drawn.
enum class Wait { geometry, frameShape, swap };

struct LimitCase {
    const char* name;
    Wait wait;
    const char* reported;
};

const LimitCase limitCases[] = {
    {"Geometry", Wait::geometry, "a geometry"},
    {"FrameShape", Wait::frameShape, "a frame's shape"},
    {"Swap", Wait::swap, "a frame's swap"},
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class PanelFrameGateLimitTest : public GateFixture, public ::testing::TestWithParam<LimitCase> {};

// Starts a wait of `kind` on a gate shown as by showIn().
void startWait(PanelFrameGate& gate, FakeWindow& window, Wait kind) {
    switch (kind) {
    case Wait::geometry:
        gate.geometryAsked(++window.sequence);
        break;
    case Wait::frameShape:
        gate.showAtLeast({0, 0, 400, 300});
        break;
    case Wait::swap:
        gate.awaitSwap();
        break;
    }
}

TEST_P(PanelFrameGateLimitTest, TheLimitEndsAWaitThatGetsNoAnswer) {
    const LimitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    std::vector<std::string> ranOut;
    QObject::connect(&gate, &PanelFrameGate::waitRanOut, &gate,
                     [&](const char* forWhat) { ranOut.emplace_back(forWhat); });
    gate.setLimit(1ms);
    startWait(gate, window, c.wait);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    ASSERT_TRUE(VantorTest::spinUntil([&] { return !ranOut.empty(); }, 20s));
    EXPECT_EQ(ranOut, std::vector<std::string>{c.reported});
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 1);
    EXPECT_EQ(window.redraws, std::vector<bool>{false});
}

// Hidden, the gate waits for nothing and holds nothing: a wait under way ends without a frame, and none
// starts until it shows again.
TEST_P(PanelFrameGateLimitTest, AHiddenGateWaitsForNothing) {
    const LimitCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    startWait(gate, window, c.wait);
    ASSERT_TRUE(gate.waiting());
    EXPECT_TRUE(gate.holdFrame());
    EXPECT_TRUE(gate.holdExposure());
    gate.setShown(false);
    EXPECT_FALSE(gate.waiting());
    EXPECT_FALSE(gate.holdFrame());
    EXPECT_FALSE(gate.holdExposure());
    gate.frameShaped(window.after(), frameFor({0, 0, 400, 400}));
    gate.frameEnded();
    EXPECT_EQ(window.resumes, 0);
    EXPECT_TRUE(window.redraws.empty());

    gate.showAtLeast({0, 0, 400, 500});
    gate.awaitSwap();
    EXPECT_FALSE(gate.waiting());
    EXPECT_FALSE(gate.holdFrame());
}

INSTANTIATE_TEST_SUITE_P(Waits, PanelFrameGateLimitTest, ::testing::ValuesIn(limitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                             return std::string(param.param.name);
                         });

// What shows shrinks only after a frame drew the smaller card, for the window as it is, and keeps the card as
// it is now; not while the frames wait, nor while hidden.
struct ShrinkCase {
    const char* name;
    QRect shown;
    QRect card;   // as the frame swapped drew it
    QSize window; // that frame's window
    QRect wanted; // the card now
    std::optional<Wait> waiting;
    bool hidden;
    std::optional<QRect> shrinksTo;
};

const ShrinkCase shrinkCases[] = {
    {"TheFrameDrewTheSmallerCard",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 200},
     {},
     false,
     QRect(0, 0, 400, 200)},
    {"AtTheBottom",
     {0, 500, 400, 300},
     {0, 600, 400, 200},
     windowSize,
     {0, 600, 400, 200},
     {},
     false,
     QRect(0, 600, 400, 200)},
    {"TheFrameDrewTheLargerCard",
     {0, 0, 400, 300},
     {0, 0, 400, 300},
     windowSize,
     {0, 0, 400, 200},
     {},
     false,
     std::nullopt},
    {"TheCardGrewAgainSinceThatFrame",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 250},
     {},
     false,
     QRect(0, 0, 400, 250)},
    {"TheFrameWasOfAnotherWindowSize",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     {400, 700},
     {0, 0, 400, 200},
     {},
     false,
     std::nullopt},
    {"WhileTheFramesWaitForAGeometry",
     {0, 0, 400, 300},
     {0, 0, 400, 200},
     windowSize,
     {0, 0, 400, 200},
     Wait::geometry,
     false,
     std::nullopt},
    {"Hidden", {0, 0, 400, 300}, {0, 0, 400, 200}, windowSize, {0, 0, 400, 200}, {}, true, std::nullopt},
};

void PrintTo(const ShrinkCase& c, std::ostream* out) {
    *out << c.name;
}

class PanelFrameGateShrinkTest : public GateFixture, public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(PanelFrameGateShrinkTest, WhatShowsShrinksAfterAFrameDrewTheSmallerCard) {
    const ShrinkCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(showIn(c.shown));
    if (c.waiting == Wait::geometry)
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
                         [](const ::testing::TestParamInfo<ShrinkCase>& param) {
                             return std::string(param.param.name);
                         });

// A frame synchronised before the card grew is still on its way: the frames wait until it is swapped, or
// until it ended without a swap; the frame waited for may shrink what shows only after the wait.
TEST_F(PanelFrameGateTest, FramesWaitForTheSwapOfAFrameUnderWay) {
    for (const bool swapped : {true, false}) {
        SCOPED_TRACE(swapped ? "swapped" : "ended without a swap");
        FakeWindow w;
        PanelFrameGate g(w);
        g.setLimit(1h);
        g.setWindowSize(windowSize, 1);
        g.showExactly({0, 0, 400, 200});
        g.setShown(true);
        g.frameEnded(); // none under way: nothing ends
        EXPECT_EQ(w.resumes, 0);
        g.awaitSwap();
        EXPECT_TRUE(g.waiting());
        EXPECT_TRUE(g.holdFrame());
        EXPECT_FALSE(g.shrinkAfter({0, 0, 400, 100}, windowSize, {0, 0, 400, 100}));
        if (swapped)
            g.frameSwapped({0, 0, 400, 200}, windowSize, {0, 0, 400, 300});
        else
            g.frameEnded();
        EXPECT_FALSE(g.waiting());
        EXPECT_EQ(w.resumes, 1);
        EXPECT_EQ(w.redraws, std::vector<bool>{false});
        EXPECT_EQ(g.shownPart(), QRect(0, 0, 400, 200)) << "what shows grows only as the window resumes";
    }
}

// As the wait ends, the window takes up what changed meanwhile, which may make it wait again: the frames held
// are drawn once that wait is over too, and a held exposure draws the whole window.
TEST_F(PanelFrameGateTest, WhatWasHeldIsDrawnOnceAfterTheLastWait) {
    ASSERT_NO_FATAL_FAILURE(showIn({0, 0, 400, 200}));
    gate.showAtLeast({0, 0, 400, 300});
    ASSERT_TRUE(gate.waitingForFrame());
    EXPECT_TRUE(gate.holdFrame());
    EXPECT_TRUE(gate.holdExposure());
    window.onResume = [&] {
        window.onResume = nullptr;
        gate.showAtLeast({0, 0, 400, 400});
    };
    gate.frameShaped(window.after(), frameFor({0, 0, 400, 300}));
    EXPECT_EQ(window.resumes, 1);
    EXPECT_TRUE(gate.waitingForFrame()) << "the card grew on meanwhile";
    EXPECT_TRUE(window.redraws.empty());
    gate.frameShaped(window.after(), frameFor({0, 0, 400, 400}));
    EXPECT_FALSE(gate.waiting());
    EXPECT_EQ(window.resumes, 2);
    EXPECT_EQ(window.redraws, std::vector<bool>{true});
}

} // namespace PanelFrameGateTests
