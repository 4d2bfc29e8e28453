#include "VantorMac/UI/ScreenFade.h"

#include "VantorMac/UI/PanelView.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace VantorMac {

namespace {
// Where the screen does not tell its refresh rate.
constexpr double defaultRefreshRate = 60;
// The faintest the outgoing side is drawn. Much fainter, the eye no longer makes it out: at 2 % its text
// stands 5 levels off the panel's colour, and where it is the taller side the card shows a blank strip. At a
// tenth its text stands 20 levels off or more, plainly seen; from there the fade is over in one step, about
// as large as a frame's step in its middle (eased in and out over 180 ms, a tenth is 40 ms from the end).
constexpr double faintestSeen = 0.1;

std::chrono::nanoseconds monotonicNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// As Qt's QEasingCurve::InOutQuad, for `t` in [0, 1].
double easeInOutQuad(double t) {
    t = std::clamp(t, 0.0, 1.0);
    return t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
}
} // namespace

void FadeSteps::start(Time now) {
    m_played = std::min(m_frameInterval, m_duration);
    m_lastFrame = now;
    m_running = m_played < m_duration;
}

void FadeSteps::frame(Time now) {
    if (!m_running)
        return;
    const Duration since = now - m_lastFrame;
    m_lastFrame = now;
    if (m_paused || since <= Duration::zero())
        return;
    m_played = std::min(m_duration, m_played + std::min(since, 2 * m_frameInterval));
    m_running = m_played < m_duration && 1 - value() >= faintestSeen;
}

void FadeSteps::setPaused(bool paused, Time now) {
    if (m_paused && !paused)
        m_lastFrame = now;
    m_paused = paused;
}

double FadeSteps::value() const {
    if (m_duration <= Duration::zero())
        return 1;
    return easeInOutQuad(std::chrono::duration<double>(m_played) / std::chrono::duration<double>(m_duration));
}

ScreenFade::ScreenFade(QObject* parent)
    : QObject(parent), m_clock(monotonicNow),
      m_steps(FadeSteps::Duration::zero(), FadeSteps::Duration::zero()) {}

QQuickWindow* ScreenFade::window() const {
    return m_window;
}

void ScreenFade::setWindow(QQuickWindow* window) {
    if (window == m_window)
        return;
    disconnect(m_frames);
    disconnect(m_visibility);
    m_window = window;
    if (auto* view = qobject_cast<PanelView*>(window))
        m_frames = connect(view, &PanelView::frameSynchronized, this, &ScreenFade::onFrameSynchronized);
    if (window) {
        // No frame comes while the window is away.
        m_visibility = connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible && isRunning())
                finish(true);
        });
    }
    Q_EMIT windowChanged();
    if (isRunning() && !drawingView())
        finish(true);
}

void ScreenFade::setDuration(int duration) {
    if (duration == m_duration)
        return;
    m_duration = duration;
    Q_EMIT durationChanged();
}

void ScreenFade::setPaused(bool paused) {
    if (paused == isPaused())
        return;
    m_steps.setPaused(paused, m_clock());
    Q_EMIT pausedChanged();
    if (PanelView* view = drawingView(); view && !paused && isRunning())
        view->requestUpdate();
}

void ScreenFade::setClock(Clock clock) {
    m_clock = std::move(clock);
}

PanelView* ScreenFade::drawingView() const {
    auto* view = qobject_cast<PanelView*>(m_window.data());
    return view && view->isVisible() ? view : nullptr;
}

std::chrono::nanoseconds ScreenFade::nominalFrameInterval() const {
    const QScreen* screen = m_window ? m_window->screen() : nullptr;
    double rate = screen ? screen->refreshRate() : 0;
    if (!(rate >= 1))
        rate = defaultRefreshRate;
    return std::chrono::nanoseconds(std::llround(1e9 / rate));
}

void ScreenFade::start(QQuickItem* incoming, QQuickItem* outgoing) {
    m_incoming = incoming;
    m_outgoing = outgoing;
    const bool wasRunning = isRunning();
    PanelView* view = drawingView();
    if (!view) {
        finish(wasRunning);
        return;
    }
    m_steps.setDuration(std::chrono::milliseconds(std::max(0, m_duration)));
    m_steps.setFrameInterval(nominalFrameInterval());
    m_steps.start(m_clock());
    if (!isRunning()) {
        finish(wasRunning);
        return;
    }
    apply(m_steps.value());
    if (!wasRunning)
        Q_EMIT runningChanged(true);
    view->requestUpdate();
}

void ScreenFade::stop() {
    if (!isRunning())
        return;
    m_steps.stop();
    Q_EMIT runningChanged(false);
}

void ScreenFade::onFrameSynchronized() {
    if (!isRunning())
        return;
    m_steps.frame(m_clock());
    if (!isRunning()) {
        finish(true);
        return;
    }
    apply(m_steps.value());
    // Frames go on while it plays, even where a step changed nothing.
    if (PanelView* view = drawingView(); view && !isPaused())
        view->requestUpdate();
}

void ScreenFade::apply(double value) {
    if (m_incoming)
        m_incoming->setOpacity(value);
    if (m_outgoing)
        m_outgoing->setOpacity(1 - value);
}

void ScreenFade::finish(bool wasRunning) {
    m_steps.stop();
    apply(1);
    if (wasRunning)
        Q_EMIT runningChanged(false);
    Q_EMIT finished();
}

} // namespace VantorMac
