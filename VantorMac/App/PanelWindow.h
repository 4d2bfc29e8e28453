#pragma once

#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelView.h"

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QRect>
#include <QTimer>

class QQuickItem;

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace VantorMac {

class PanelWindowOutsideClicks;

// The window that hosts the panel. As a popup it is frameless, sits above other windows next to its anchor,
// inside the free area of its screen with its shadow, and stays there while its content grows or the screen
// changes; it hides on a press anywhere outside it (under X11, also on the desktop's bar or the bare desktop)
// and when it loses focus, unless made non-transient, as the test hook does. As a normal window (no tray to
// anchor it) it has a frame and asks to quit when the user closes it.
//
// Every frame of the popup is whole and in its place. As a popup, the window takes all the room the panel may
// take next to its anchor (beside a top or a bottom bar, from the edge next to the icon to the far end of the
// free area), and only the part of it where the panel is shows and takes the pointer: the card, as large as
// its content, where the placement puts a panel of that size. When the content changes size, the window
// stays as it is and the part that shows follows: before the frame that draws it where the card grows, after
// a frame that drew the card at its new size where it shrinks. A window manager that frames the window
// shapes its frame after the window: a frame drawn before it did would lose what the frame still cuts, so
// the frames wait for it, as they wait for the manager's answer when the window itself must move or change
// size (the screen's free area changed, or the anchor). Whatever geometry the manager gives, the panel is
// drawn at it.
class PanelWindow : public PanelView {
    Q_OBJECT

public:
    enum class Mode { popup, window };

    PanelWindow(PanelModel* model, Mode mode, QWindow* parent = nullptr);
    ~PanelWindow() override;

    Mode mode() const { return m_mode; }
    bool isTransient() const { return m_transient; }
    void setTransient(bool transient);

    // Shows the popup next to `anchor` (tray icon or cursor), or in a corner when there is none. A normal
    // window ignores the anchor and opens where the window manager puts it.
    void showAnchored(const std::optional<QRect>& anchor);

    // Whether the popup went away just now because of a press elsewhere (or the focus loss it caused), and no
    // other press followed: when that press was on the tray icon, the tray's click that comes with it meant
    // "close" and should not open the popup again.
    bool hidByClickElsewhereRecently();

    // The part of the window that shows and takes the pointer, on the screen: a popup's card; all of a normal
    // window.
    QRect shownGeometry() const;

    // The longest the frames wait for the window manager: for its answer to a geometry the popup asked for,
    // or for its frame to show what the popup shows.
    void setGeometryWaitLimit(std::chrono::milliseconds limit);

Q_SIGNALS:
    // The user closed the normal window.
    void closeRequested();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    // The screen's whole and free area the popup is placed in; a test may give its own.
    virtual PanelWindowPlacement::ScreenArea screenArea(QScreen& screen) const;

private:
    void place();
    void placeIfShown();
    // Gives the window `room` and the card `card` in it (window coordinates): where the window has that room
    // already, by what of it shows; else in one request (move and resize together), after which a shown
    // window draws nothing new until it has the answer, since a frame drawn meanwhile would show the panel
    // cut or in the old place.
    void placeCard(const QRect& room, const QRect& card);
    void sendGeometry(const QRect& geometry);
    // The card as the panel lays it out in the window as it is: where it was placed, inside the window.
    QRect cardInWindow() const;
    // What of the window shows: all of it, or `part` (window coordinates, device-independent pixels).
    QRect shownPart() const { return m_shownPart.value_or(QRect(QPoint(), m_reportedGeometry.size())); }
    void showPart(const QRect& part);
    void applyShownPart();
    // A frame is on the screen that drew the card `card` in a window of `window` size.
    void frameShown(const QRect& card, QSize window);
    // Whether the frame a window manager put the window in shows all of `part` of the window.
    bool frameShows(const QRect& part) const;
    void onReparented(uint32_t parent, QPoint offset);
    void onFrameShaped(std::optional<QRect> extents);
    void endWait();
    // The frames wait: for the window manager's answer to a geometry asked for while shown, or for the frame
    // the manager put the window in to show what the window shows.
    bool waiting() const { return m_geometryWait.isActive() || m_frameShapeWait.isActive(); }
    // The answer came, and the window has the size it gave.
    bool hasAnsweredSize() const;
    void watchScreen(QScreen* screen);
    void onActiveChanged();
    void hideForClickElsewhere(const char* reason, bool focusLost);
    // Within the debounce of the click elsewhere that hid it (or of that click's release).
    bool hidForClickElsewhereJustNow() const;
    void onPressedOutside();
    void onReleasedOutside();

    Mode m_mode;
    bool m_transient = true;
    bool m_placing = false;
    // Whether the window had the focus since it was last shown: a focus loss before that is not the user's.
    bool m_activeSinceShown = false;
    std::optional<QRect> m_anchor;
    // The window's geometry as the window system last reported it (or as asked for before showing).
    QRect m_reportedGeometry;
    // The geometry last asked for, and the room the panel may take now (asked for once the answer came).
    QRect m_askedGeometry;
    QRect m_wantedGeometry;
    // The card as the placement puts it in the room asked for (window coordinates), and the item that draws
    // it.
    QRect m_card;
    QQuickItem* m_cardItem = nullptr;
    // The low 16 bits of the server sequence number of a request sent just before the last geometry request:
    // a configure notification made after it answers that request.
    uint16_t m_geometryRequestMark = 0;
    // The size the answer gave (in the window system's pixels), once it came.
    std::optional<QSize> m_answeredSize;
    // The part of the window that shows (window coordinates); none: all of it.
    std::optional<QRect> m_shownPart;
    // The card and the window's size in the frame last synchronised. Written and read on the render thread:
    // as the frame is synchronised (the GUI thread waits meanwhile) and as it is swapped.
    QRect m_syncedCard;
    QSize m_syncedWindow;
    // A frame of this showing reached the screen: from then on, the window's background is the panel's.
    bool m_drawnSinceShown = false;
    // The edge the window keeps its last frame by while it changes size: the one next to its anchor.
    Qt::Edge m_fixedEdge = Qt::TopEdge;
    // The frame a window manager put the window in (an X11 window id; 0: none, the window is a top level of
    // its own), where the window lies in it, and the frame's shape: its extents, or none for a frame without
    // a shape of its own.
    uint32_t m_frame = 0;
    QPoint m_frameOffset;
    std::optional<QRect> m_frameShape;
    std::unique_ptr<QAbstractNativeEventFilter> m_frameWatch;
    // A frame, or an exposure, was due while waiting.
    bool m_frameHeld = false;
    bool m_exposeHeld = false;
    // Run while the frames wait (for the answer to the geometry asked for, for the frame's shape), and bound
    // that wait, should the window manager never answer.
    QTimer m_geometryWait;
    QTimer m_frameShapeWait;
    QMetaObject::Connection m_screenGeometry;
    QMetaObject::Connection m_screenAvailableGeometry;
    PanelWindowOutsideClicks* m_outsideClicks = nullptr;
    // Since the popup last went away for a click elsewhere, or since that click's button went up; invalid
    // once another press followed.
    QElapsedTimer m_clickElsewhereHide;
    // Ends the listening a moment after the click that hid the popup.
    QTimer m_stopListening;
};

} // namespace VantorMac
