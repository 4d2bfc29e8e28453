#pragma once

// The popup window's dealings with an X11 desktop, on Qt's own connection to the X server: whether a
// compositor runs, what the server shows where the window has drawn nothing, how the window tells the desktop
// that it is a popup, its shapes, and the frame a window manager puts it in.
//
// Failure policy: on another platform, or where the server lacks what a call needs (the shape extension, a
// true-colour visual), each call does nothing and says so where it answers: the popup then shows whole and
// waits for no frame. Requests about windows of other clients (a manager's frame) may fail when the manager
// destroys them meanwhile: those errors are taken and dropped, never left for Qt to report.

#include "VantorMac/App/PanelFrameGate.h"

#include <QAbstractNativeEventFilter>
#include <QRect>
#include <Qt>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QWindow;
struct xcb_connection_t;

namespace VantorMac::PanelX11 {

// Qt's own connection to the X server; none on another platform.
xcb_connection_t* connection();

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

// Tells the desktop that the window is a popup, before it maps (a manager forgets the states of a window it
// withdraws): in no task list or pager, opaque whether it has the focus or not, and, where it draws its own
// shadow (`ownShadow`), asks compositors to draw none around it.
void markAsPopup(QWindow& window, bool ownShadow);

// Shows `shown` of `window` (device-independent pixels in it, at pixel ratio `ratio`; none: all of it).
// Returns the shape the server holds now, in its pixels, with a mark made just before it was changed. Safe
// to call from any thread.
PanelFrameGate::Shape setBoundingShape(uint32_t window, qreal ratio, const std::optional<QRect>& shown);
// Lets only `pointer` of `window` take the pointer (none: what shows). Safe to call from any thread.
void setInputShape(uint32_t window, qreal ratio, const std::optional<QRect>& pointer);

// A mark: events that carry a sequence after it were made after the requests that follow it.
uint16_t mark();
// Holds the X server for Qt's connection alone, so that the requests sent until releaseServer() take effect
// together for every other client; whether it does. Safe to call from any thread.
bool holdServer();
void releaseServer();

// Sends what Qt's connection holds: a request the frames wait for must not wait for Qt to send it.
void flush();

// Watches the X events of Qt's connection about `window`: the frame a window manager put it in, which is the
// top-level window that holds it however deep (a manager may put an unshaped wrapper between the window and
// its frame), the frame's shape, and the window's configure notifications. Installed on the application for
// as long as it lives; `window` must outlive it.
class WindowWatch final : public QAbstractNativeEventFilter {
public:
    struct Handlers {
        std::function<void(const PanelFrameGate::Frame&)> frameChanged;
        std::function<void(uint16_t sequence, const std::optional<QRect>& extents)> frameShaped;
        std::function<void(uint16_t sequence, QSize size)> configured;
    };

    WindowWatch(QWindow& window, Handlers handlers);
    ~WindowWatch() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Finds the window's frame anew and reports it.
    void readFrame();

    QWindow& m_window;
    Handlers m_handlers;
    uint8_t m_shapeNotify = 0;
    // The windows between the window and the root, the frame last.
    std::vector<uint32_t> m_ancestors;
    PanelFrameGate::Frame m_frame;
};

} // namespace VantorMac::PanelX11
