#pragma once

#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelView.h"

#include <QElapsedTimer>
#include <QRect>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace VantorMac {

class PanelWindowOutsideClicks;

// The window that hosts the panel. As a popup it is frameless, sits above other windows next to its anchor,
// inside the free area of its screen with its shadow, and stays there while its content grows or the screen
// changes; it hides on a press anywhere outside it (under X11, also on the desktop's bar or the bare desktop)
// and when it loses focus, unless made non-transient, as the test hook does. As a normal window (no tray to
// anchor it) it has a frame and asks to quit when the user closes it.
//
// Every frame of the popup is whole and in its place: it maps at the size and place of the content it shows,
// and when the content's size changes, the window asks for its new size and place in one request, growing
// and shrinking away from its anchor (down from a top bar, up from a bottom bar). A larger window draws the
// new content only once the window manager has answered the request; a smaller one is asked for only after a
// frame showed the content at its new size by the edge that stays, so that the part the window loses is the
// clear room beyond it. Whatever geometry the manager gives, the panel is drawn at it.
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

    // The longest the frames wait for the window manager's answer to a geometry the popup asked for.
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
    // Asks for `geometry` in one request (move and resize together). A shown window draws nothing new until
    // it has the answer: a frame drawn meanwhile would show the new content cut, or in the old place. A
    // smaller one waits for a frame of the content at its new size first.
    void requestGeometry(const QRect& geometry);
    void sendGeometry(const QRect& geometry);
    void shrinkAfterFrame();
    void endGeometryWait();
    // A geometry asked for while shown is not answered yet: the frames wait for the answer.
    bool awaitingAnswer() const { return m_geometryWait.isActive(); }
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
    // The geometry last asked for, and the one the content wants now (asked for once the answer came).
    QRect m_askedGeometry;
    QRect m_wantedGeometry;
    // The low 16 bits of the server sequence number of a request sent just before the last geometry request:
    // a configure notification made after it answers that request.
    uint16_t m_geometryRequestMark = 0;
    // The size the answer gave (in the window system's pixels), once it came.
    std::optional<QSize> m_answeredSize;
    // The smaller geometry the window takes once a frame shows the content at its size.
    std::optional<QRect> m_shrinkTo;
    // The frame last synchronised showed the content at that size (set on the render thread while the GUI
    // thread waits, read when the frame is swapped).
    std::atomic<bool> m_shrinkSynced{false};
    // The edge the window keeps its last frame by while it changes size: the one next to its anchor.
    Qt::Edge m_fixedEdge = Qt::TopEdge;
    // A frame, or an exposure, was due while waiting.
    bool m_frameHeld = false;
    bool m_exposeHeld = false;
    // Runs while the frames wait for the answer to the geometry asked for, and bounds that wait, should the
    // window manager never answer.
    QTimer m_geometryWait;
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
