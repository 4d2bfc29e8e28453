#pragma once

#include "VantorMac/Popup/PanelFrameGate.h"
#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/Popup/PanelWindowShape.h"
#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/UI/PanelView.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace VantorMac {

class PanelWindowDocks;
class PanelWindowKeyboard;
class PanelWindowOutsideClicks;
class PanelWindowStacking;

// The window that hosts the panel. As a popup it is a window the window manager leaves alone, as the
// desktop's menus are: frameless, placed by the app next to its anchor, inside the free area of its screen
// with its shadow, and kept there while its content grows or the screen changes; in no task list or pager;
// above the windows of the manager while it shows. It takes the keyboard as it opens and gives it back to the
// window that had it as it goes (PanelWindowKeyboard). It hides on a press anywhere outside the card (under
// X11, also on the desktop's bar or the bare desktop) and when another window takes the keyboard as the user
// asked (not for a grab, a manager parking the keyboard, or the keyboard following the pointer), unless made
// non-transient, as the test hook does. As a normal window (no tray to anchor it) it has a frame and asks to
// quit when the user closes it.
//
// Every frame of the popup is whole and in its place. As a popup, the window takes all the room the panel may
// take next to its anchor (beside a top or a bottom bar, from the edge next to the icon to the far end of the
// free area), and only the card shows and takes the pointer: as large as its content, where the placement
// puts a panel of that size. When the content changes size, the window stays as it is and the card follows in
// it (PanelFrameGate decides when frames may be drawn and what shows, PanelWindowShape sends it in step with
// the frames); the window moves or changes size only when the screen's free area or the anchor changes.
// Opened the first time, or before the model has read what its status screen shows, it is drawn unseen until
// it has and its first frames are drawn (a second at most after its first frame), so that the first card that
// shows is whole and the permission screen asked for at once is quick; the other screens not shown yet are
// drawn once, unseen, as it idles (PanelView::openedByUser()).
//
// Where a compositor runs, the window has an alpha channel, the room beyond the card is drawn clear and the
// window keeps its whole shape: only the card's surface takes the pointer (its shadow does not), and
// compositors are asked to add no shadow of their own. Without one, the window is opaque and shaped to the
// card. Its look is fixed as it is made: when a compositor starts or stops, it shows nothing more and asks to
// be made anew (lookOutdated()); the new window takes over where it was (handOver(), takeOver()).
class PanelWindow : public PanelView, private PanelFrameGate::Window, private PanelWindowShape::Layout {
    Q_OBJECT

public:
    enum class Mode { popup, window };

    PanelWindow(PanelModel* model, Mode mode, QWindow* parent = nullptr);
    ~PanelWindow() override;

    void setTransient(bool transient);

    // Shows the popup next to `anchor` (tray icon or cursor), or in a corner when there is none. A normal
    // window ignores the anchor and opens where the window manager puts it.
    void showAnchored(const std::optional<QRect>& anchor);

    // Whether the popup went away just now because of a press elsewhere (or the focus loss it caused), and no
    // other press followed: when that press was on the tray icon, the tray's click that comes with it meant
    // "close" and should not open the popup again.
    bool hidByClickElsewhereRecently();

    // Whether the window can show the panel as the desktop shows windows now: a popup made for a compositor
    // that has gone, or without one for a compositor that has come, cannot.
    bool showsAsTheDesktopDoes() const;
    // What a window made anew takes over from this one: where and whether it showed, whether it was
    // transient, and who is to have the keyboard back.
    struct Handover {
        bool shown = false;
        std::optional<QRect> anchor;
        bool transient = true;
        std::optional<PanelX11::Focus> keyboardBefore;
    };
    // Hides the window and hands over what the next one takes; the keyboard stays with this window until
    // the next one takes it.
    Handover handOver();
    void takeOver(const Handover& handover);

    // The screen's whole and free area the popup is placed in: the free area the window manager publishes,
    // less what the desktop's docks keep for themselves (where no manager publishes one, or where the one it
    // publishes leaves a dock out), or, of several screens, what the docks leave of this one
    // (PanelWindowDocks, which follows them as they change). A test may give its own.
    virtual PanelWindowPlacement::ScreenArea screenArea(QScreen& screen) const;

Q_SIGNALS:
    // The user closed the normal window.
    void closeRequested();
    // A compositor started or stopped: the popup shows nothing until it is made anew.
    void lookOutdated();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void place();
    void placeIfShown();
    // Gives the window `room` and the card `card` in it (window coordinates): where the window has that room
    // already, by what of it shows; else in one request (move and resize together), after which a shown
    // window draws nothing new until it has the answer, since a frame drawn meanwhile would show the panel
    // cut or in the old place.
    void placeCard(const QRect& room, const QRect& card);
    void sendGeometry(const QRect& geometry);
    // PanelWindowShape::Layout. The card as the panel lays it out in the window as it is: where it was
    // placed, inside the window.
    QSize reportedSize() const override { return m_reportedGeometry.size(); }
    QRect cardInWindow() const override;
    // PanelFrameGate::Window
    void reshape(const std::optional<QRect>& part) override;
    void resume() override;
    void redraw(bool whole) override;
    void watchScreen(QScreen* screen);
    // The panel's first opening, and one before the model's first readings, is drawn unseen, nothing of the
    // window showing and the keyboard where it was, until its first frames are over: its first, slowest
    // frame; once the readings are in, a frame that draws the screen to prepare first too, as a change of
    // screens draws it (PanelView::prepareFirstScreen()), and one that lets it go. With the next frame drawn,
    // what it draws shows and it takes the keyboard (showDrawn()), at most `m_unseenLimit` after its first
    // frame, or twice that where the screen to prepare was being drawn then; the other screens not shown yet
    // are drawn as it idles (PanelView::openedByUser()).
    enum class Unseen { no, drawing, preparing };
    // showAnchored(); `asBefore` for the window that shows as the one before it did (takeOver()): only the
    // model's first readings keep it unseen.
    void showAnchored(const std::optional<QRect>& anchor, bool asBefore);
    void advanceUnseen();
    void unseenFrameSynchronized();
    void showDrawn();
    // Where the keyboard's moves are not followed: Qt's word that the window lost the focus.
    void onActiveChanged();
    // A compositor started or stopped: the popup takes the look that shows on the desktop as it is now.
    void setComposited(bool composited);
    // Hides the popup for a press elsewhere, made at the server's `pressTime`, or for another window that
    // took the keyboard (`focusLost`).
    void hideForClickElsewhere(const char* reason, bool focusLost, std::optional<uint32_t> pressTime = {});
    // Within the debounce of the click elsewhere that hid it (or of that click's release).
    bool hidForClickElsewhereJustNow() const;
    void onPressedOutside(uint32_t time);
    void onReleasedOutside();

    Mode m_mode;
    PanelModel* m_model;
    bool m_transient = true;
    bool m_placing = false;
    // Whether Qt said the window had the focus since it was last shown: a focus loss before that is not the
    // user's.
    bool m_activeSinceShown = false;
    std::optional<QRect> m_anchor;
    // The screen the anchor lay on as it was given, and that screen's geometry then.
    QPointer<QScreen> m_anchorScreen;
    QRect m_anchorScreenGeometry;
    // What the desktop's docks leave free, followed for as long as the popup lives.
    PanelWindowDocks* m_docks = nullptr;
    // The window's geometry as the window system last reported it (or as asked for before showing), and the
    // geometry last asked for.
    QRect m_reportedGeometry;
    QRect m_askedGeometry;
    // The card as the placement puts it in the room asked for (window coordinates).
    QRect m_card;
    // Shows nothing since a compositor started or stopped, until it is made anew.
    bool m_blanked = false;
    // Where its opening is drawn unseen: the step, whether a frame was drawn, and the count of frames
    // synchronised after which what it draws shows. The screens not shown yet are to be drawn once its next
    // frame is.
    Unseen m_unseen = Unseen::no;
    bool m_unseenFrameDrawn = false;
    std::optional<int> m_showAfterFrame;
    // It was opened before: later openings show at once, their screens prepared as the panel idles.
    bool m_openedBefore = false;
    QTimer m_unseenLimit;
    // The limit ran out once already, while the screen to prepare was being drawn.
    bool m_unseenLimitExtended = false;
    // The edge the window keeps its last frame by while it changes size: the one next to its anchor.
    Qt::Edge m_fixedEdge = Qt::TopEdge;
    // A compositor shows the window's clear parts: it keeps its whole shape, and only the pointer's region
    // follows the card.
    bool m_composited = false;
    PanelFrameGate m_gate;
    // What shows of a popup, kept in step with its frames; goes before the gate it tells.
    std::unique_ptr<PanelWindowShape> m_shape;
    std::unique_ptr<PanelX11::WindowWatch> m_windowWatch;
    PanelWindowStacking* m_stacking = nullptr;
    PanelWindowKeyboard* m_keyboard = nullptr;
    QMetaObject::Connection m_visibility;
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
