#pragma once

// The popup window's dealings with an X11 desktop, on Qt's own connection to the X server: whether a
// compositor runs and when that changes, what the server shows where the window has drawn nothing, what the
// window tells compositors, its shapes, and the keyboard's focus it takes and gives back.
//
// The popup is a window the window manager leaves alone (override-redirect), as the desktop's menus and tool
// tips are: no manager's frame takes the pointer around it, shadows it or places it, and its shapes act on
// the screen as soon as the server has them. In exchange the app does what a manager would: it places the
// window, hands it the keyboard and gives the keyboard back, and keeps it above other windows.
//
// Failure policy: on another platform, or where the server lacks what a call needs (the shape extension, a
// true-colour visual), each call does nothing and says so where it answers: the popup then shows whole.
// Requests about windows of other clients (the window that had the focus) may fail when their client
// destroys them meanwhile: those errors are taken and dropped, never left for Qt to report.

#include <QAbstractNativeEventFilter>
#include <QRect>
#include <Qt>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWindow;
struct xcb_connection_t;

namespace VantorMac::PanelX11 {

// Qt's own connection to the X server; none on another platform.
xcb_connection_t* connection();

// An answer of libxcb's, freed as it goes.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// A connection of the caller's own to the X server Qt uses (which `-display` may name instead of $DISPLAY),
// so that the events it selects never meet Qt's handling of its own; the root of `window`'s screen on it and
// that screen's number. The window found there also shows that it is Qt's server. The caller disconnects it.
struct OwnConnection {
    // None where there is none: `failure` says why, or nothing on another platform.
    xcb_connection_t* connection = nullptr;
    uint32_t root = 0;
    int screen = 0;
    const char* failure = nullptr;
};
OwnConnection connectOwn(QWindow& window);
// The same without a window: the root of the server's first screen, as Qt's connection has it.
OwnConnection connectOwn();
// The atom `name` names on `connection`, made if need be; None where the server does not answer.
uint32_t atomNamed(xcb_connection_t* connection, const char* name);

// Whether the desktop draws the clear parts of a window as clear: always under Wayland, under X11 while a
// compositing manager runs. Without one, a shadow would be a black frame.
bool compositorRuns();

// What the server shows of the window between a change of its size and the next frame: the last frame, kept
// by `edge`, so that the panel seen meanwhile does not shift.
void keepLastFrameAtEdge(QWindow& window, Qt::Edge edge);

// What the server shows where the window has nothing drawn yet (as it maps, where its shape grows, where it
// grows): in a window with an alpha channel (`clear`), nothing; in an opaque one, what the screen showed
// there until then (no background), so that the first change the screen shows is the panel as drawn.
void paintUndrawnParts(QWindow& window, bool clear);

// Tells compositors how to draw the window, before it maps: opaque whether it has the focus or not, and,
// where it draws its own shadow (`ownShadow`), with no shadow of theirs.
void markAsPopup(QWindow& window, bool ownShadow);

// The window system's pixels of `part` in a window of pixel ratio `ratio`: each edge on the pixel boundary
// nearest to it, as the scene graph's default renderer draws it; one on exactly half a pixel goes down, or
// left where it stands upright. A shape rounded outwards would show a sliver of the card's background beyond
// its outline at a fractional scale; one rounded inwards would cut a row of the card off.
QRect nativeRect(const QRect& part, qreal ratio);

// Shows `shown` of `window` (device-independent pixels in it, at pixel ratio `ratio`; none: all of it). Safe
// to call from any thread.
void setBoundingShape(uint32_t window, qreal ratio, const std::optional<QRect>& shown);
// Lets only `pointer` of `window` take the pointer (none: what shows). Safe to call from any thread.
void setInputShape(uint32_t window, qreal ratio, const std::optional<QRect>& pointer);

// A mark: events that carry a sequence after it were made after the requests that follow it.
uint16_t mark();
// Holds the X server for Qt's connection alone, so that the requests sent until releaseServer() take effect
// together for every other client; whether it does. Holds may nest: the server is let go with the last
// release. Safe to call from any thread.
bool holdServer();
void releaseServer();

// Sends what Qt's connection holds: a request the frames wait for must not wait for Qt to send it.
void flush();

// The keyboard's focus as the server has it: the window (or PointerRoot, 1, or None, 0) and where it goes
// should that window go.
struct Focus {
    uint32_t window = 0;
    uint8_t revertTo = 0;
};
std::optional<Focus> focus();
// Gives `window`, which must be mapped, the keyboard, stamped with `time` (the server's time of the user's
// action that asks for it; none: the server's time now); whether the server took the request. A stamp older
// than the last change of the focus makes the server drop it.
bool takeFocus(uint32_t window, std::optional<uint32_t> time = std::nullopt);
// Gives the keyboard back to `to` if `from` has it still, in one step no other client can come between: a
// window manager that gave the focus to the window the user just clicked keeps it there. Stamped with `time`
// (none: now): a focus set with a later stamp wins over it, whether it reaches the server before or after.
void giveFocusBack(uint32_t from, const Focus& to, std::optional<uint32_t> time = std::nullopt);
// How `window` takes the keyboard (ICCCM): where the focus is set on it (its input hint says yes, or it has
// none), and where it sets the focus itself when asked (WM_TAKE_FOCUS in its WM_PROTOCOLS). A window that
// only sets it itself (Java programs' windows) is "globally active". Asked on `connection` (none: Qt's).
struct FocusModel {
    bool takesFocus = true;
    bool setsFocusItself = false;
};
FocusModel focusModelOf(uint32_t window, xcb_connection_t* connection = nullptr);
// Gives `to` the keyboard as a window manager does, if `from` has it still, in one step no other client can
// come between: sets the focus on it where it takes it so, and asks it to set the focus itself where it does
// so, both stamped with `time` (none: now). A window that sets the focus itself stamps that with `time`,
// which must be no older than the last change of the focus: a time the caller read after it.
void handFocus(uint32_t from, uint32_t to, std::optional<uint32_t> time);
// Gives `to` the keyboard if it is with no window (None, PointerRoot or a root), stamped with `time` (none:
// now), in one step no other client can come between; whether `to` has it then.
bool giveFocusFromNoWindow(const Focus& to, std::optional<uint32_t> time);
// Whether the keyboard on `window` is with no window: None, PointerRoot, or a screen's root.
bool isNoWindow(uint32_t window);
// Whether `window` shows: it and the windows it lies in are mapped. Asked on `connection` (none: Qt's).
bool viewable(uint32_t window, xcb_connection_t* connection = nullptr);
// The window the window manager names active (_NET_ACTIVE_WINDOW); none where it names none.
std::optional<uint32_t> activeWindow();
// The highest of the windows the window manager handles that shows and takes the keyboard, an application's
// (no dock, no desktop): from _NET_CLIENT_LIST_STACKING; none where there is none.
std::optional<uint32_t> highestClient();
// Whether the pointer is in `window`, or in the window at the top level it lies in (a manager's frame).
bool pointerIn(uint32_t window);
// The window at the top level (a child of the root) that `window` lies in, or is; none where it is gone.
// Asked on `connection` (none: Qt's).
uint32_t topLevelOf(uint32_t window, xcb_connection_t* connection = nullptr);

// Watches the X events of Qt's connection about `window`: its configure notifications, and, on its screen,
// a compositor that starts or stops. Installed on the application for as long as it lives; `window` must
// outlive it.
class WindowWatch final : public QAbstractNativeEventFilter {
public:
    struct Handlers {
        std::function<void(uint16_t sequence, QSize size)> configured;
        std::function<void(bool composited)> compositorChanged;
    };

    WindowWatch(QWindow& window, Handlers handlers);
    ~WindowWatch() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QWindow& m_window;
    Handlers m_handlers;
    uint8_t m_selectionNotify = 0;
    std::vector<uint32_t> m_compositorSelections;
};

} // namespace VantorMac::PanelX11
