#pragma once

#include <QObject>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

class QQuickItem;

namespace VantorMac {

class PanelFrameGate;
class PanelView;

// The part of the popup's window that shows, kept in step with the frames a render thread draws.
//
// PanelFrameGate decides what part of the window shows; this sends it to the X server, so that no frame is
// seen cut by what shows, nor beside a part no frame drew. Without a compositor the window is shaped to the
// card's surface, which also bounds where it takes the pointer:
//  - what shows grows before the frame that draws the larger card: at once, or, while a frame drawn for what
//    shows now is on its way (drawn on a render thread of its own and not swapped yet), as that frame ends,
//    before the next one is drawn (or, should it never be swapped, as the next one is synchronised);
//  - it shrinks together with the frame that draws the smaller card: prepared as that frame is synchronised,
//    sent as it is swapped, with the X server held from its rendering to its swap so that no other client
//    sees the one without the other; else, once no frame is on its way, as the gate decides after the swap;
//  - the gate takes a shrink prepared for a frame as what shows from then on: a growth asked for before that
//    frame is swapped is measured from it, and goes out after it, as that frame ends; the window blanked
//    meanwhile (its look outdated) cancels the shrink, and a shrink whose frame is never swapped leaves what
//    shows as it was sent.
// Where a compositor runs, the window keeps its whole shape and draws clear beyond the card: only the card's
// surface takes the pointer, its shadow lets presses through. What was sent is known for the window it went
// to, until the window hides.
//
// Threading: frameSynchronized(), frameRendered(), frameSwapped() and frameEnded() come from the thread that
// draws, connected directly to the window's signals; frameSynchronized() while the GUI thread waits, so it
// may read the window, ask the Layout and tell the gate; the others read nothing the GUI thread writes, and
// tell the gate of a swap, or of a shrink that went without its frame, on the GUI thread. The rest is called
// on the GUI thread. The shape's state is under one recursive mutex, taken by calls from either thread: the
// GUI thread holds it while the gate decides and reshapes through the window (showAtLeast()).
//
// Failure policy: where the server cannot shape a window or be held (PanelX11), those requests do nothing:
// the popup then shows whole, or a shrink reaches other clients just after its frame instead of with it.
class PanelWindowShape : public QObject {
    Q_OBJECT

public:
    // Where the card is in the popup's window, asked on the GUI thread or as a frame is synchronised.
    class Layout {
    public:
        virtual ~Layout() = default;
        // The window's size as the window system last reported it.
        virtual QSize reportedSize() const = 0;
        // The card as the panel lays it out in the window as it is (window coordinates).
        virtual QRect cardInWindow() const = 0;
    };

    // `window`, `layout` and `gate` must outlive it. `card` is the item that draws the card (none: frames are
    // not followed); `composited`, whether the window was made for a compositor.
    PanelWindowShape(PanelView& window, const Layout& layout, PanelFrameGate& gate, const QQuickItem* card,
                     bool composited, QObject* parent = nullptr);
    ~PanelWindowShape() override;

    // Shows `part` of the window (none: all of it; an empty one: nothing, where the window draws unseen), as
    // the gate decided (PanelFrameGate::Window::reshape()).
    void reshape(const std::optional<QRect>& part);
    // While the window shows: has the gate show at least `card`, deciding on what shows as sent, a shrink
    // that went out with a frame meanwhile included.
    void showAtLeast(const QRect& card);
    // Shows nothing of the shown window: its look no longer fits the desktop.
    void blank();
    // The window hid: the server is let go (no frame would release it), no frame is on its way, and what
    // was sent is forgotten: it is shaped afresh as it shows again.
    void hidden();

    // On the thread that draws, from the window's afterSynchronizing, afterRendering, frameSwapped and
    // afterFrameEnd: what the frame drew, and, without a compositor, what shows shrinks with it. A frame that
    // ends without a swap releases the server all the same, and a growth held back for it goes out.
    void frameSynchronized();
    void frameRendered();
    void frameSwapped();
    void frameEnded();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
