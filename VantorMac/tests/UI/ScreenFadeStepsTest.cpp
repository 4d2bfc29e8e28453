// The steps of the screens' cross-fade, on a clock the test plays: one frame interval in at its start, then
// on by the time between frames, two intervals at most at once, held while paused, to its end or to where the
// outgoing side would be too faint to see.

#include "VantorMac/UI/ScreenFade.h"

#include <QEasingCurve>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace VantorMac;
using namespace std::chrono_literals;

namespace {

// The value checks divide by a literal 180, and the table's times are worked out from 180 and 20,
// so a change here has to be carried into both.
constexpr FadeSteps::Duration duration = 180ms;
constexpr FadeSteps::Duration interval = 20ms;

// One call on the steps, at a time on the test's own clock, which is not the time played. A stop's
// time is ignored, since stop() takes none.
struct Event {
    enum Kind { start, frame, pause, resume, stop } kind;
    std::chrono::milliseconds at;
};

struct Case {
    const char* name;
    std::vector<Event> events;
    std::chrono::milliseconds played;
    // Stays true for a paused fade, which is held but not ended.
    bool running;
};

// Each expected time is 20 ms for the start plus the gaps between frames, a gap counting 40 ms at
// most. Frames at 20, 35 and 70 give 20 + 20 + 15 + 35 = 90; frames at 20 and 5000 give 20 + 20 +
// 40 = 80. Time between the last frame and a pause is dropped: paused at 5 and let go at 600, a
// frame at 610 adds only 10, for 30.
const Case cases[] = {
    {"starts one frame interval in", {{Event::start, 0ms}}, 20ms, true},
    {"each frame moves it on by the time since the frame before",
     {{Event::start, 0ms}, {Event::frame, 20ms}, {Event::frame, 35ms}, {Event::frame, 70ms}},
     90ms,
     true},
    {"a frame after frames were held moves it on by two intervals at most",
     {{Event::start, 0ms}, {Event::frame, 20ms}, {Event::frame, 5000ms}},
     80ms,
     true},
    {"the first frame after a start that waited too",
     {{Event::start, 0ms}, {Event::frame, 300ms}},
     60ms,
     true},
    {"a second frame at the same time moves it no further",
     {{Event::start, 0ms}, {Event::frame, 20ms}, {Event::frame, 20ms}},
     40ms,
     true},
    {"it ends where the outgoing side would be fainter than a tenth, and frames after move it no further",
     {{Event::start, 0ms},
      {Event::frame, 40ms},
      {Event::frame, 80ms},
      {Event::frame, 120ms},
      {Event::frame, 160ms},
      {Event::frame, 200ms}},
     140ms,
     false},
    {"it runs on while the outgoing side is a tenth or more",
     {{Event::start, 0ms}, {Event::frame, 40ms}, {Event::frame, 80ms}, {Event::frame, 119ms}},
     139ms,
     true},
    {"paused, frames move it no further",
     {{Event::start, 0ms},
      {Event::frame, 20ms},
      {Event::pause, 25ms},
      {Event::frame, 40ms},
      {Event::frame, 1000ms}},
     40ms,
     true},
    {"let go, it goes on from then",
     {{Event::start, 0ms},
      {Event::pause, 5ms},
      {Event::frame, 20ms},
      {Event::resume, 600ms},
      {Event::frame, 610ms}},
     30ms,
     true},
    {"paused before it starts, it holds at its start",
     {{Event::pause, 0ms}, {Event::start, 10ms}, {Event::frame, 30ms}, {Event::frame, 50ms}},
     20ms,
     true},
    {"stopped, frames move it no further",
     {{Event::start, 0ms}, {Event::frame, 20ms}, {Event::stop, 25ms}, {Event::frame, 40ms}},
     40ms,
     false},
    {"started again, from its start",
     {{Event::start, 0ms},
      {Event::frame, 20ms},
      {Event::frame, 40ms},
      {Event::stop, 45ms},
      {Event::start, 100ms},
      {Event::frame, 110ms}},
     30ms,
     true},
    {"started again while it runs, from its start",
     {{Event::start, 0ms}, {Event::frame, 20ms}, {Event::frame, 40ms}, {Event::start, 50ms}},
     20ms,
     true},
};

} // namespace

TEST(ScreenFadeStepsTest, MovesOnWithTheFramesOnly) {
    // The curve also sets where the fade ends: at 140 of 180 ms it gives about 0.901, leaving the
    // outgoing side 0.099, under a tenth; at 139 ms it leaves about 0.104, so that case still
    // runs.
    const QEasingCurve inOut(QEasingCurve::InOutQuad);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New steps for each case, as a pause outlasts a start and would hold the next case too.
        FadeSteps steps(duration, interval);
        for (const Event& event : c.events) {
            switch (event.kind) {
            case Event::start:
                steps.start(event.at);
                break;
            case Event::frame:
                steps.frame(event.at);
                break;
            case Event::pause:
                steps.setPaused(true, event.at);
                break;
            case Event::resume:
                steps.setPaused(false, event.at);
                break;
            case Event::stop:
                steps.stop();
                break;
            }
        }
        // The cast cuts off fractions of a millisecond, so the check after it compares uncast to
        // catch a remainder.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(steps.played()), c.played);
        EXPECT_EQ(steps.played(), FadeSteps::Duration(c.played)) << "whole nanoseconds";
        EXPECT_EQ(steps.running(), c.running);
        // Eased in and out as Qt's curve is.
        EXPECT_NEAR(steps.value(), inOut.valueForProgress(double(c.played.count()) / 180), 1e-12);
    }
}

TEST(ScreenFadeStepsTest, AFadeNoLongerThanAFrameIsOverAtItsStart) {
    // The start alone plays one 20 ms interval, which covers each of these lengths, 20 ms being
    // the edge. For 0 ms, played time over length would divide by zero, yet the value has to be
    // exactly 1.
    for (const FadeSteps::Duration length : {FadeSteps::Duration(0ms), FadeSteps::Duration(10ms), interval}) {
        SCOPED_TRACE(length.count());
        FadeSteps steps(length, interval);
        steps.start(0ms);
        EXPECT_FALSE(steps.running());
        EXPECT_EQ(steps.value(), 1);
    }
}
