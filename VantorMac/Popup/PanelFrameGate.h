#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>

namespace VantorMac {

// Decides when the popup's frames may be drawn, and what part of its window shows.
//
// The popup's window takes all the room the panel may take; only a part of it shows, the card. When the card
// grows, the part that shows grows before the frame that draws the larger card; when it shrinks, the part
// shrinks only after a frame drew the smaller card. So no frame is ever cut by what shows, and what shows
// never has a size no frame drew.
//
// One thing makes a frame wait: a geometry the window asked for while shown. Until the window system says the
// window has it (its configure notification made after the request, and then the window at that size), a
// frame would be drawn at the old size, cut or in the wrong place. The wait ends when its answer comes, or
// after a limit, should the answer never come. (A frame drawn on a render thread of its own and not swapped
// yet is no reason to wait: the window grows what shows as that frame ends, before the next one is drawn.)
//
// The gate only decides; its window acts, through Window. Sizes the window system reports are in its own
// pixels ("native"); what shows is in the window's device-independent pixels. Sequence numbers are the low 16
// bits of the X server's request counter on the window's connection: an event that carries a sequence after a
// mark was made after the request that followed the mark.
class PanelFrameGate : public QObject {
    Q_OBJECT

public:
    // What the gate needs of the window it guards.
    class Window {
    public:
        virtual ~Window() = default;
        // Shows `part` of the window (none: all of it).
        virtual void reshape(const std::optional<QRect>& part) = 0;
        // A wait is over: takes up what changed meanwhile. May ask for another geometry, or show more of the
        // window, and so wait again.
        virtual void resume() = 0;
        // Draws what was held back: the whole window after a held exposure, else the next frame.
        virtual void redraw(bool whole) = 0;
    };

    explicit PanelFrameGate(Window& window, QObject* parent = nullptr);

    // The longest a wait lasts.
    void setLimit(std::chrono::milliseconds limit);

    // Whether the window shows: a hidden window waits for nothing and holds nothing.
    void setShown(bool shown);
    // The window's size as the window system reports it, and its pixel ratio. What shows stays inside it.
    void setWindowSize(QSize size, qreal ratio);

    // What shows of the window (none: all of it), and as a rectangle.
    std::optional<QRect> shownPart() const { return m_shownPart; }
    QRect shownRect() const { return m_shownPart.value_or(QRect(QPoint(), m_windowSize)); }
    // Before the window shows: exactly `part`.
    void showExactly(const QRect& part);
    // While it shows: at least `part`, at once (before the frame that draws it).
    void showAtLeast(const QRect& part);
    // A frame reached the screen that drew the card `card` in a window of `window` size; the card is `wanted`
    // now. What shows keeps both: where the frame drew it smaller, what shows shrinks to it.
    void frameSwapped(const QRect& card, QSize window, const QRect& wanted);
    // What frameSwapped() would shrink what shows to, for the same frame; none where it would not shrink it.
    std::optional<QRect> shrinkAfter(const QRect& card, QSize window, const QRect& wanted) const;
    // What shows once the frames on their way are up is `part` (none: all of the window), as the window sends
    // it itself: a shrink together with the frame that draws it (shrinkAfter()), or, where that frame never
    // went out, what it sent before. Taken as it is, without reshaping: what shows grows from there.
    void takeShown(const std::optional<QRect>& part);

    // The window asked for a geometry other than its own, after `mark`: frames wait for the answer.
    void geometryAsked(uint16_t mark);
    // A configure notification of the window made at `sequence`, of `size` (native).
    void configured(uint16_t sequence, QSize size);
    // The window moved or changed size as the window system reports it; `asked` when it is now where it asked
    // to be.
    void geometryReported(bool asked);

    // Whether the frames wait now, for the answer to a geometry.
    bool waiting() const { return m_geometryWait.isActive(); }
    // A frame is due: whether it is held back (the frames wait), to be drawn once the wait is over.
    bool holdFrame();
    // The window system asks for the window to be drawn again: whether that waits too.
    bool holdExposure();

Q_SIGNALS:
    // A wait ran out before its answer came, after `limit`.
    void waitRanOut(const char* forWhat, std::chrono::milliseconds limit);

private:
    void apply(const std::optional<QRect>& part);
    void checkGeometry();
    void endWait();

    Window& m_window;
    bool m_shown = false;
    QSize m_windowSize;
    qreal m_ratio = 1;
    std::optional<QRect> m_shownPart;
    // The answer to the geometry asked for: the mark before the request, the size the answer gave.
    uint16_t m_geometryMark = 0;
    std::optional<QSize> m_answeredSize;
    bool m_frameHeld = false;
    bool m_exposureHeld = false;
    QTimer m_geometryWait;
};

} // namespace VantorMac
