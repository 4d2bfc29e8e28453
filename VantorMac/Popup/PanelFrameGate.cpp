#include "VantorMac/Popup/PanelFrameGate.h"

#include <QtMath>

#include <utility>

namespace VantorMac {

namespace {

// The longest the frames wait for a geometry, should its answer never come.
constexpr std::chrono::milliseconds defaultWaitLimit{300};

// Whether an event made at `sequence` was made after the request that followed `mark`. Sequence numbers wrap
// at 16 bits.
bool madeAfter(uint16_t sequence, uint16_t mark) {
    return int16_t(uint16_t(sequence - mark)) > 0;
}

} // namespace

PanelFrameGate::PanelFrameGate(Window& window, QObject* parent) : QObject(parent), m_window(window) {
    m_geometryWait.setSingleShot(true);
    m_geometryWait.setInterval(defaultWaitLimit);
    connect(&m_geometryWait, &QTimer::timeout, this, [this] {
        Q_EMIT waitRanOut("a geometry", m_geometryWait.intervalAsDuration());
        endWait();
    });
}

void PanelFrameGate::setLimit(std::chrono::milliseconds limit) {
    m_geometryWait.setInterval(limit);
}

void PanelFrameGate::setShown(bool shown) {
    m_shown = shown;
    if (shown)
        return;
    // Hidden, it waits for nothing: it is placed afresh when it shows again.
    m_geometryWait.stop();
    m_answeredSize.reset();
    m_frameHeld = false;
    m_exposureHeld = false;
}

void PanelFrameGate::setWindowSize(QSize size, qreal ratio) {
    m_windowSize = size;
    m_ratio = ratio;
    // What shows stays inside the window.
    if (m_shownPart)
        showAtLeast(*m_shownPart & QRect(QPoint(), size));
}

void PanelFrameGate::showExactly(const QRect& part) {
    const QRect whole(QPoint(), m_windowSize);
    const std::optional<QRect> shown =
        part.contains(whole) ? std::nullopt : std::optional<QRect>(part & whole);
    if (shown != m_shownPart || !m_shown)
        apply(shown);
}

void PanelFrameGate::showAtLeast(const QRect& part) {
    const QRect whole(QPoint(), m_windowSize);
    const QRect wanted = (m_shownPart ? shownRect().united(part) : whole) & whole;
    const std::optional<QRect> shown = wanted.contains(whole) ? std::nullopt : std::optional<QRect>(wanted);
    if (shown == m_shownPart)
        return;
    apply(shown);
}

void PanelFrameGate::frameSwapped(const QRect& card, QSize window, const QRect& wanted) {
    if (const std::optional<QRect> keep = shrinkAfter(card, window, wanted))
        apply(keep);
}

std::optional<QRect> PanelFrameGate::shrinkAfter(const QRect& card, QSize window, const QRect& wanted) const {
    // A frame drawn for a window of another size is not what the window shows now, and while the frames wait
    // what shows is about to change anyway.
    if (!m_shown || waiting() || window != m_windowSize)
        return std::nullopt;
    // What shows keeps the card this frame drew and the card as it is now: a frame that draws it follows, and
    // where it is larger, what shows grew before it.
    const QRect whole(QPoint(), m_windowSize);
    const QRect keep = card.united(wanted) & whole;
    const QRect shown = shownRect();
    if (!shown.contains(keep) || keep == shown || keep.contains(whole))
        return std::nullopt;
    return keep;
}

void PanelFrameGate::takeShown(const std::optional<QRect>& part) {
    if (m_shown)
        m_shownPart = part ? std::optional<QRect>(*part & QRect(QPoint(), m_windowSize)) : std::nullopt;
}

void PanelFrameGate::apply(const std::optional<QRect>& part) {
    m_shownPart = part;
    m_window.reshape(part);
}

void PanelFrameGate::geometryAsked(uint16_t mark) {
    m_geometryMark = mark;
    m_answeredSize.reset();
    m_geometryWait.start();
}

void PanelFrameGate::configured(uint16_t sequence, QSize size) {
    // The answer is the window's first configure notification made after the request, whatever geometry it
    // gives: the frames go on by the size the window has, not by the size asked for.
    if (!m_geometryWait.isActive() || m_answeredSize || !madeAfter(sequence, m_geometryMark))
        return;
    m_answeredSize = size;
    // The frames go on once the window has the size the answer gives, as the window system tells it after
    // handling the notification: at once when the answer left the size as it was, else with the resize.
    QMetaObject::invokeMethod(this, &PanelFrameGate::checkGeometry, Qt::QueuedConnection);
}

void PanelFrameGate::geometryReported(bool asked) {
    if (m_geometryWait.isActive() && asked) {
        m_geometryWait.stop();
        endWait();
        return;
    }
    checkGeometry();
}

void PanelFrameGate::checkGeometry() {
    if (!m_geometryWait.isActive() || !m_answeredSize)
        return;
    const QSize answered(qRound(m_answeredSize->width() / m_ratio),
                         qRound(m_answeredSize->height() / m_ratio));
    if (answered != m_windowSize)
        return;
    m_geometryWait.stop();
    endWait();
}

bool PanelFrameGate::holdFrame() {
    if (!m_shown || !waiting())
        return false;
    m_frameHeld = true;
    return true;
}

bool PanelFrameGate::holdExposure() {
    if (!m_shown || !waiting())
        return false;
    m_exposureHeld = true;
    return true;
}

void PanelFrameGate::endWait() {
    if (!m_geometryWait.isActive())
        m_answeredSize.reset();
    if (waiting() || !m_shown)
        return;
    // What changed meanwhile is taken up first, and the frames may wait on.
    m_window.resume();
    if (waiting())
        return;
    // An exposure asks for the whole window to be drawn again, not only what changed.
    if (std::exchange(m_exposureHeld, false)) {
        m_frameHeld = false;
        m_window.redraw(true);
    } else if (std::exchange(m_frameHeld, false)) {
        m_window.redraw(false);
    }
}

} // namespace VantorMac
