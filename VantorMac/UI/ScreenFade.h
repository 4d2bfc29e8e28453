#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

class QQuickItem;
class QQuickWindow;

namespace VantorMac {

class PanelView;

// How far a cross-fade has come, moved on by the frames a window draws rather than by the clock: each frame
// moves it on by the time since the frame before, but by two nominal frame intervals at most, so that frames
// the window holds (while it waits for its window manager) or draws slowly never make it skip; without frames
// it stands still. It starts one frame interval in: the first frame of a fade already shows the incoming
// side. It is over at its end, or as soon as the outgoing side would be fainter than a tenth, too faint for
// the eye to make out: no frame shows the outgoing side as a blank while it still has its way (its room, the
// panel's height); the frame that would shows the fade over instead, in one step no larger than one in the
// fade's middle. It reads no clock: the times are given, all on one monotonic clock.
class FadeSteps {
public:
    using Duration = std::chrono::nanoseconds;
    using Time = std::chrono::nanoseconds;

    FadeSteps(Duration duration, Duration frameInterval)
        : m_duration(duration), m_frameInterval(frameInterval) {}

    // For the next start.
    void setDuration(Duration duration) { m_duration = duration; }
    void setFrameInterval(Duration interval) { m_frameInterval = interval; }

    // Starts again from one frame interval in; a fade as short as that is over at once (not running).
    void start(Time now);
    // Ends it where it is.
    void stop() { m_running = false; }
    // A frame was synchronised at `now`: on it goes, unless paused; at the end it stops.
    void frame(Time now);
    // Held where it is while paused, a fade started meanwhile too, at its start. It goes on from the time it
    // is let go.
    void setPaused(bool paused, Time now);

    bool running() const { return m_running; }
    bool paused() const { return m_paused; }
    // Of the duration, played so far.
    Duration played() const { return m_played; }
    // The incoming side's share, eased in and out (quadratic): from 0 to 1.
    double value() const;

private:
    Duration m_duration;
    Duration m_frameInterval;
    Duration m_played{0};
    Time m_lastFrame{0};
    bool m_running = false;
    bool m_paused = false;
};

// The panel's cross-fade between two screens' pages, driven by the frames its window synchronises
// (PanelView::frameSynchronized), with the steps above: the incoming page's opacity goes from 0 to 1, the
// outgoing one's from 1 to 0, eased in and out over `duration`. While it runs it asks the window for frames.
// A window that is not there, or not shown, draws no frames: the fade is then over at once.
class ScreenFade : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
    // In milliseconds.
    Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
    // Holds the fade where it is, one started meanwhile at its first step, until set back (tests look at a
    // frame of it so).
    Q_PROPERTY(bool paused READ isPaused WRITE setPaused NOTIFY pausedChanged)

public:
    // Monotonic time.
    using Clock = std::function<std::chrono::nanoseconds()>;

    explicit ScreenFade(QObject* parent = nullptr);

    QQuickWindow* window() const;
    void setWindow(QQuickWindow* window);
    int duration() const { return m_duration; }
    void setDuration(int duration);
    bool isRunning() const { return m_steps.running(); }
    bool isPaused() const { return m_steps.paused(); }
    void setPaused(bool paused);

    // Fades `incoming` in and `outgoing` out, from the start (a fade under way starts again).
    Q_INVOKABLE void start(QQuickItem* incoming, QQuickItem* outgoing);
    // Ends the fade where it is, without finishing it.
    Q_INVOKABLE void stop();

    // The clock the frames are timed by; tests give their own.
    void setClock(Clock clock);

Q_SIGNALS:
    void windowChanged();
    void durationChanged();
    void runningChanged(bool running);
    void pausedChanged();
    // The fade played to its end (or the window went away): the incoming page shows alone.
    void finished();

private:
    void onFrameSynchronized();
    void apply(double value);
    // Shows the incoming page alone, and says so.
    void finish(bool wasRunning);
    // The window, where it is a panel's that counts its frames and is shown; else none.
    PanelView* drawingView() const;
    std::chrono::nanoseconds nominalFrameInterval() const;

    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_incoming;
    QPointer<QQuickItem> m_outgoing;
    QMetaObject::Connection m_frames;
    QMetaObject::Connection m_visibility;
    int m_duration = 0;
    Clock m_clock;
    FadeSteps m_steps;
};

} // namespace VantorMac
