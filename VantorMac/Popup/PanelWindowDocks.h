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

// The part of a screen the desktop's docks (its bars and panels) leave free, as their struts say: what a
// window manager publishes as the work area, known also where none publishes one (a tiling manager), where
// the one published leaves a dock out (a manager that reads only the older of the two strut properties), and
// for each screen of several. The popup stays inside it, beside the free area the manager publishes.
//
// A dock sets its struts on its own window, the one a window manager marks with a state of its own
// (WM_STATE) as it puts it in a frame. Where no manager runs, the dock is at the top level; where one runs,
// it may lie in a frame, and the frame may bypass the manager itself, as i3's and fluxbox's do. So the window
// tree is read from the root down, one round trip to the server a level, three levels below the root and no
// deeper: a frame, a wrapper in it, the client in that (xfwm4, openbox and i3 put a dock in a frame, icewm in
// a wrapper in one; a dock any deeper is not found). Each window that shows is asked for its struts, and
// looked into unless it is a client or a dock (what lies in it is its own), cannot hold a window that shows
// (input only), or lies in a frame beside the client the frame holds (that frame's title bar, its borders and
// their buttons). A strut counts from the root's edge, at the root's size as the server gives it now.
//
// The docks are read once for each opening of the popup: by the first to ask as it opens (the tray, for where
// its icon is, or the popup, for its place), and kept while it shows. While it shows, a connection of its own
// hears of what may change them, also where no manager publishes a free area that would change with them: in
// the windows looked into, a window that maps, and one that showed as they were read and unmaps, goes or
// moves elsewhere; a strut property set or changed on a window that was asked for its struts. They are read
// again then, once for the events that came together, and changed() says so where their struts changed.
// forget() (the screen's free area or geometry changed) has them read again at the next ask. Asked while the
// popup does not show, what was read serves until the app returns to its event loop: the opening under way,
// and no later one.
//
// Failure policy: on another platform, nothing is read and freeArea() answers none; the popup then stays in
// the free area the manager publishes. A window that goes while the tree is read (its client destroyed it)
// is passed over, and so is what lay in it. Where no connection of its own can be had, the docks are read
// once for each opening alone.
class PanelWindowDocks : public QObject {
    Q_OBJECT

public:
    // `popup` must outlive the object.
    explicit PanelWindowDocks(QWindow& popup, QObject* parent = nullptr);
    ~PanelWindowDocks() override;

    // The part of `screen` the docks leave free, in Qt's pixels, rounded inwards: a dock's last pixel is
    // never taken for free. None where the docks cannot be read.
    std::optional<QRect> freeArea(QScreen& screen);
    // The docks may have changed: the next ask reads them again.
    void forget();

Q_SIGNALS:
    // While the popup shows, the docks' struts changed, and freeArea() answers anew.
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

// A dock's struts on a root window of `root` size, from the values of its properties: `partial`, those of
// _NET_WM_STRUT_PARTIAL (left, right, top, bottom, then where each runs along its edge: left and right from
// y to y, top and bottom from x to x, both ends in the strip), and `older`, those of _NET_WM_STRUT (the first
// four alone, each along its whole edge). The partial form counts where it is set; a property with fewer
// values than its form has counts as not set.
std::vector<Strut> strutsOf(std::span<const uint32_t> partial, std::span<const uint32_t> older, QSize root);

// The part of `screen` (the root's pixels) that `struts` leave free. A strip that reaches into the screen
// takes the screen's part between it and the edge it stands on; one that reaches across the whole screen
// belongs to a dock on a screen beyond it.
QRect freeArea(const QRect& screen, const std::vector<Strut>& struts);

// The same for a screen as Qt gives it, `geometry` at pixel ratio `ratio` (its origin in the root's pixels,
// its size in Qt's), in Qt's pixels, rounded inwards.
QRect freeAreaInQtPixels(const QRect& geometry, qreal ratio, const std::vector<Strut>& struts);

// The struts of every dock that shows on the desktop of Qt's connection, read now; none on another platform.
std::optional<std::vector<Strut>> read();

} // namespace PanelDocks

} // namespace VantorMac
