#pragma once

#include <QObject>
#include <QRect>
#include <QSize>
#include <Qt>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QScreen;
class QWindow;

namespace VantorMac {

// The part of a screen the desktop's docks (its bars and panels) leave free, as their struts and their own
// windows say: what a window manager publishes as the work area, known also where none publishes one (a
// tiling manager), where the one published leaves a dock out (a manager that reads only the older of the two
// strut properties), and for each screen of several, for which a manager publishes no area of its own (one
// rectangle spans the whole root). A dock's strut counts from the root's edge, at the root's size now; a dock
// whose struts keep none of its monitor's rows (a bar that counts them from its monitor's edge rather than
// the root's, as xfce4-panel does at the bottom of a monitor that ends above the root's) or
// that sets none keeps, on each screen, its own window's part along the edge it stands on.
//
// A dock sets its struts and its type (_NET_WM_WINDOW_TYPE_DOCK) on its own window. Where no manager runs,
// the dock is at the top level; where one runs, it may lie in a frame, and the frame may bypass the manager
// itself, as i3's and fluxbox's do. So each window at the top level is read down to three levels below the
// root, one round trip to the server a level, and no deeper: a frame, a wrapper in it, the client in that
// (xfwm4, openbox and i3 put a dock in a frame, icewm in a wrapper in one; a dock any deeper is not found).
// Each window that shows is asked for its struts and type, and looked into unless it is a client (a state of
// the manager's, WM_STATE; a type of its own; or named in the manager's client list) or a dock (what lies in
// it is its own), cannot hold a window that shows (input only), or lies in a frame beside the client the
// frame holds (that frame's title bar, its borders and their buttons).
//
// What the docks are is kept for the app's life, read whole once as it starts and kept current from what a
// connection of its own hears: windows at the top level that map, unmap, go, move or are put in a frame, the
// root's size, and, below the top level, a dock's own changes (its struts, type, place, or its going), a map
// in a window looked into that holds no application's client yet, and the properties of a client whose role
// is not settled (neither named in the client list nor of a type of its own). Only the window at the top
// level that a change concerns is read again, once for the events that came together, and changed() says so
// where what the docks keep changed. An application's menu or tool tip (a window that bypasses the manager,
// into which no client was put) is not read at all, and a plain application's window (named in the client
// list, or of a type of its own) is read as it maps, its own changes not heard of: an opening of the popup
// reads nothing where nothing changed, however many windows there are. A plain application's window that
// becomes a dock afterwards is not seen as one until it maps again.
//
// Failure policy: on another platform, nothing is read and freeArea() answers none; the popup then stays in
// the free area the manager publishes. A window that goes while it is read (its client destroyed it) is
// passed over, and so is what lay in it. Where no connection of its own can be had, or it breaks, the docks
// are read whole on Qt's connection at each ask instead, what was read serving until the app returns to its
// event loop, or while the popup shows.
class PanelWindowDocks : public QObject {
    Q_OBJECT

public:
    // `popup` must outlive the object.
    explicit PanelWindowDocks(QWindow& popup, QObject* parent = nullptr);
    ~PanelWindowDocks() override;

    // The part of `screen` the docks leave free, in Qt's pixels, rounded inwards: a dock's last pixel is
    // never taken for free. None where the docks cannot be read.
    std::optional<QRect> freeArea(QScreen& screen);

Q_SIGNALS:
    // What the docks keep changed, and freeArea() answers anew.
    void changed();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

namespace PanelDocks {

// A strip along an edge of the root window that a dock keeps for itself, in the root's pixels.
struct Strut {
    Qt::Edge edge;
    QRect strip;
    bool operator==(const Strut&) const = default;
};

// What the desktop's docks keep: the strips of their struts, and where each window of the dock type shows (in
// the root's pixels).
struct Kept {
    std::vector<Strut> struts;
    std::vector<QRect> docks;
    bool operator==(const Kept&) const = default;
};

// A dock's struts on a root window of `root` size, from the values of its properties: `partial`, those of
// _NET_WM_STRUT_PARTIAL (left, right, top, bottom, then where each runs along its edge: left and right from
// y to y, top and bottom from x to x, both ends in the strip), and `older`, those of _NET_WM_STRUT (the first
// four alone, each along its whole edge). The partial form counts where it is set; a property with fewer
// values than its form has counts as not set.
std::vector<Strut> strutsOf(std::span<const uint32_t> partial, std::span<const uint32_t> older, QSize root);

// The part of `screen` (the root's pixels) that `kept` leaves free. A strut's strip that reaches into the
// screen takes the screen's part between it and the edge it stands on; one that reaches across the whole
// screen belongs to a dock on a screen beyond it. A dock's window on the screen stands on the screen's edge
// nearer to it across its length (a bar as wide as it is long along the nearer of the top and the bottom) and
// takes the screen's part from its inner side to that edge, where less than its own thickness lies between it
// and the edge; one further in, or as thick as the screen, keeps nothing there.
QRect freeArea(const QRect& screen, const Kept& kept);

// The same for a screen as Qt gives it, `geometry` at pixel ratio `ratio` (its origin in the root's pixels,
// its size in Qt's), in Qt's pixels, rounded inwards.
QRect freeAreaInQtPixels(const QRect& geometry, qreal ratio, const Kept& kept);

// What the docks that show on the desktop of Qt's connection keep, read now; none on another platform.
std::optional<Kept> read();

} // namespace PanelDocks

} // namespace VantorMac
