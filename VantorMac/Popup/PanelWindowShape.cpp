#include "VantorMac/Popup/PanelWindowShape.h"

#include "VantorMac/Popup/PanelFrameGate.h"
#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/UI/PanelView.h"

#include <QPointer>
#include <QQuickItem>
#include <QThread>

#include <cstdint>
#include <mutex>
#include <utility>

namespace VantorMac {

struct PanelWindowShape::Impl {
    // A shape to send: the part of the window that shows (none: all of it), and the bounding shape that
    // shows it, worked out on the GUI thread or as a frame is synchronised.
    struct Shape {
        std::optional<QRect> part;
        std::optional<QRect> bounding;
        uint32_t window = 0;
        qreal ratio = 1;
    };
    // A shrink prepared for a frame, and how often what shows had been sent larger by then. The gate takes
    // it for what shows as soon as it is prepared: what the GUI thread decides meanwhile is for the frames
    // after that one.
    struct SyncedShrink {
        Shape shape;
        uint64_t growths = 0;
    };

    // The popup's window, where its card is, what decides what shows of it, and the item that draws the card
    // (none: frames are not followed).
    PanelView& view;
    const Layout& layout;
    PanelFrameGate& gate;
    const QQuickItem* const cardItem;
    // A compositor shows the window's clear parts: it keeps its whole shape, and only the pointer's region
    // follows the card.
    const bool composited;
    // The card and the window's size in the frame last synchronised. Written and read on the thread that
    // draws: as the frame is synchronised (the GUI thread waits meanwhile) and as it is swapped.
    QRect syncedCard;
    QSize syncedWindow;
    // The window's shape, from either thread, under `mutex` (recursive: the GUI thread holds it while the
    // gate decides and reshapes). Without a compositor, what shows as sent (none: all of it), once known; how
    // often it was sent larger than before (a shrink synchronised before such a growth would undo it); a
    // frame synchronised and not ended yet, on a render thread of its own; what shows is to grow to once that
    // frame ended; and a shrink sent as its frame was swapped that the gate has not taken yet. What was sent
    // is known for the window it went to, until the window hides. What shows shrinks to as the frame last
    // synchronised is swapped, until it is; and whether a shrink the gate took went without its frame (no
    // frame was swapped), which the gate is to hear of. Whether the server is held for a frame, and whether
    // the pointer's region is set apart from what shows.
    std::recursive_mutex mutex;
    std::optional<std::optional<QRect>> sentPart;
    uint32_t sentWindow = 0;
    uint64_t growths = 0;
    bool frameInFlight = false;
    std::optional<Shape> growAfterFrame;
    std::optional<SyncedShrink> syncedShrink;
    bool shrinkDropped = false;
    bool serverHeld = false;
    bool inputShaped = true;

    Impl(PanelView& v, const Layout& l, PanelFrameGate& g, const QQuickItem* c, bool isComposited)
        : view(v), layout(l), gate(g), cardItem(c), composited(isComposited) {}

    Shape shapeFor(const std::optional<QRect>& part) const;
    // The card's surface: `part` of the window (none: all of it) less the room for its shadow.
    QRect surfaceIn(const std::optional<QRect>& part) const;
    // Under `mutex`. What shows once the frame on its way is up: the shrink prepared for it, else what was
    // sent (none: not known). The gate hears of a shrink that went without its frame before it decides; a
    // frame ended sends a growth held back for it; sends what shows of the window, without a compositor.
    std::optional<std::optional<QRect>> shownAfterFrame() const;
    void takeDroppedShrink();
    void endFrameInFlight();
    void sendPart(const Shape& shape);
    // Lets the server go, where it was held for a frame.
    void releaseServer();
    // A frame is on the screen that drew the card `card` in a window of `window` size.
    void onFrameSwapped(const QRect& card, QSize window);
};

PanelWindowShape::PanelWindowShape(PanelView& window, const Layout& layout, PanelFrameGate& gate,
                                   const QQuickItem* card, bool composited, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(window, layout, gate, card, composited)) {}

PanelWindowShape::~PanelWindowShape() = default;

QRect PanelWindowShape::Impl::surfaceIn(const std::optional<QRect>& part) const {
    // The card less the room for its shadow.
    const int margin = view.shadowMargin();
    return part.value_or(QRect(QPoint(), layout.reportedSize()))
        .marginsRemoved({margin, margin, margin, margin});
}

void PanelWindowShape::reshape(const std::optional<QRect>& part) {
    const auto id = uint32_t(d->view.winId());
    const qreal ratio = d->view.devicePixelRatio();
    const std::lock_guard lock(d->mutex);
    if (part && part->isEmpty()) {
        // Nothing shows, and nothing takes the pointer: the window draws unseen.
        d->growAfterFrame.reset();
        if (d->composited || d->inputShaped)
            PanelX11::setInputShape(id, ratio, d->composited ? std::optional<QRect>(QRect()) : std::nullopt);
        d->inputShaped = d->composited;
        d->sendPart(Impl::Shape{part, QRect(), id, ratio});
        return;
    }
    if (d->composited) {
        // The window keeps its whole shape and draws clear beyond the card, whose surface alone takes
        // the pointer; its shadow lets presses through to what lies beneath. The card takes the pointer
        // before it shows: drawn unseen until now, a press the moment it shows is a press on it.
        d->growAfterFrame.reset();
        PanelX11::setInputShape(id, ratio, d->surfaceIn(part));
        d->inputShaped = true;
        if (!d->sentPart || *d->sentPart || d->sentWindow != id) {
            PanelX11::setBoundingShape(id, ratio, std::nullopt);
            d->sentWindow = id;
            ++d->growths;
            d->sentPart.emplace(std::nullopt);
        }
        return;
    }
    // Shaped to the card's surface, which also bounds where it takes the pointer.
    if (d->inputShaped) {
        PanelX11::setInputShape(id, ratio, std::nullopt);
        d->inputShaped = false;
    }
    // A frame on its way was drawn for what shows now: grown before its swap, what shows would show that
    // frame's background beyond its card. It grows as that frame ends (the next frame is drawn only after),
    // from what shows once that frame is up: a shrink prepared for it goes out with it all the same, and this
    // growth after it. What shows shrinks with a frame (frameSwapped()) or once none is on its way
    // (onFrameSwapped()).
    if (d->frameInFlight && d->view.isVisible()) {
        const std::optional<std::optional<QRect>> after = d->shownAfterFrame();
        if (after && (!*after || (part && after->value().contains(*part))))
            return;
        d->growAfterFrame = d->shapeFor(part);
        return;
    }
    d->sendPart(d->shapeFor(part));
}

PanelWindowShape::Impl::Shape PanelWindowShape::Impl::shapeFor(const std::optional<QRect>& part) const {
    return {part, part || view.shadowMargin() > 0 ? std::optional<QRect>(surfaceIn(part)) : std::nullopt,
            uint32_t(view.winId()), view.devicePixelRatio()};
}

void PanelWindowShape::Impl::sendPart(const Shape& shape) {
    growAfterFrame.reset();
    const std::optional<QRect>& part = shape.part;
    if (sentPart == part && sentWindow == shape.window)
        return;
    const bool grows = !sentPart || !part || (*sentPart && !sentPart->value().contains(*part));
    PanelX11::setBoundingShape(shape.window, shape.ratio, shape.bounding);
    sentPart = part;
    sentWindow = shape.window;
    if (grows)
        ++growths;
}

void PanelWindowShape::showAtLeast(const QRect& card) {
    const std::lock_guard lock(d->mutex);
    d->takeDroppedShrink();
    d->gate.showAtLeast(card);
}

void PanelWindowShape::blank() {
    const std::lock_guard lock(d->mutex);
    ++d->growths;
    d->growAfterFrame.reset();
    d->sentPart = std::optional<QRect>(QRect());
    PanelX11::setBoundingShape(uint32_t(d->view.winId()), d->view.devicePixelRatio(), QRect());
}

void PanelWindowShape::hidden() {
    d->releaseServer();
    const std::lock_guard lock(d->mutex);
    d->frameInFlight = false;
    d->growAfterFrame.reset();
    d->syncedShrink.reset();
    d->shrinkDropped = false;
    d->sentPart.reset();
}

std::optional<std::optional<QRect>> PanelWindowShape::Impl::shownAfterFrame() const {
    if (syncedShrink && syncedShrink->growths == growths)
        return syncedShrink->shape.part;
    if (sentPart && sentWindow == uint32_t(view.winId()))
        return sentPart;
    return std::nullopt;
}

void PanelWindowShape::Impl::takeDroppedShrink() {
    if (std::exchange(shrinkDropped, false) && sentPart)
        gate.takeShown(*sentPart);
}

void PanelWindowShape::Impl::endFrameInFlight() {
    frameInFlight = false;
    if (const std::optional<Shape> grow = std::exchange(growAfterFrame, std::nullopt))
        sendPart(*grow);
}

void PanelWindowShape::frameSynchronized() {
    // The GUI thread waits meanwhile: what shows, and the card as it is, hold still. A server held for the
    // last frame is released by now in any case.
    d->releaseServer();
    const QQuickItem* root = d->view.rootObject();
    if (!root || !d->cardItem)
        return;
    const std::lock_guard lock(d->mutex);
    // The frame before is over, swapped or not (a frame that changed nothing is not drawn): a growth held
    // back for it goes out before this one is drawn, and a shrink prepared for it that never went out leaves
    // what shows as it was sent.
    if (d->frameInFlight)
        d->endFrameInFlight();
    if (d->syncedShrink) {
        d->syncedShrink.reset();
        d->shrinkDropped = true;
    }
    d->takeDroppedShrink();
    // On a render thread of its own, the frame is drawn and swapped while the GUI thread runs on.
    d->frameInFlight = QThread::currentThread() != d->view.thread();
    d->syncedCard = d->cardItem->mapRectToScene(d->cardItem->boundingRect()).toAlignedRect();
    d->syncedWindow = QSize(qRound(root->width()), qRound(root->height()));
    if (d->composited)
        return;
    // What shows shrinks with this frame: the gate takes that now, so that a growth the GUI thread asks for
    // before the frame is swapped is measured from it.
    if (const std::optional<QRect> keep =
            d->gate.shrinkAfter(d->syncedCard, d->syncedWindow, d->layout.cardInWindow())) {
        d->syncedShrink = Impl::SyncedShrink{d->shapeFor(keep), d->growths};
        d->gate.takeShown(keep);
    }
}

void PanelWindowShape::frameRendered() {
    // Without a compositor, a frame that draws the card smaller goes to the screen together with the shape
    // that shows no more than it: no other client (the window manager, whatever reads the screen) sees
    // the one without the other, the frame showing the panel's colour beyond its card. The server is held
    // only from here until the frame is swapped. What shows went out larger since the frame was synchronised
    // (for a frame to come): that stands.
    const std::lock_guard lock(d->mutex);
    if (d->syncedShrink && d->syncedShrink->growths == d->growths &&
        d->sentPart != d->syncedShrink->shape.part && !d->serverHeld)
        d->serverHeld = PanelX11::holdServer();
}

void PanelWindowShape::frameSwapped() {
    {
        const std::lock_guard lock(d->mutex);
        // A growth held back for this frame goes out after its shrink.
        const std::optional<Impl::Shape> grow = std::exchange(d->growAfterFrame, std::nullopt);
        if (const std::optional<Impl::SyncedShrink> shrink = std::exchange(d->syncedShrink, std::nullopt)) {
            if (shrink->growths != d->growths)
                d->shrinkDropped = true;
            else if (d->sentPart != shrink->shape.part)
                d->sendPart(shrink->shape);
        }
        d->growAfterFrame = grow;
        d->endFrameInFlight();
    }
    d->releaseServer();
    // Taken up on the GUI thread as the window's own: whoever delivers what is posted to the window meanwhile
    // takes this swap up with it.
    QMetaObject::invokeMethod(
        &d->view,
        [shape = QPointer(this), card = d->syncedCard, window = d->syncedWindow] {
            if (shape)
                shape->d->onFrameSwapped(card, window);
        },
        Qt::QueuedConnection);
}

void PanelWindowShape::frameEnded() {
    d->releaseServer();
    const std::lock_guard lock(d->mutex);
    if (d->frameInFlight)
        d->endFrameInFlight();
}

void PanelWindowShape::Impl::releaseServer() {
    const std::lock_guard lock(mutex);
    if (std::exchange(serverHeld, false))
        PanelX11::releaseServer();
}

void PanelWindowShape::Impl::onFrameSwapped(const QRect& card, QSize window) {
    if (!view.isVisible())
        return;
    // A frame on its way shrinks what shows with its own swap, if it drew the card smaller; one drawn since
    // the frame swapped here may be larger than this one's card.
    const std::lock_guard lock(mutex);
    takeDroppedShrink();
    if (!frameInFlight)
        gate.frameSwapped(card, window, layout.cardInWindow());
}

} // namespace VantorMac
