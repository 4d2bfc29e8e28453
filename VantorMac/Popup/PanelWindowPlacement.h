#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>

#include <optional>

namespace VantorMac::PanelWindowPlacement {

// One screen: its whole area and the part the desktop's own panels leave free.
struct ScreenArea {
    QRect geometry;
    QRect available;
};

// Space kept between the panel and its anchor. From the free area's edges it keeps PanelLogic::panelInset().
inline constexpr int anchorGap = 4;

// The popup's window: the panel, and around it on every side `shadowMargin` pixels of clear room for its
// shadow (0 where no compositor shows one). The window as a whole stays inside the free area, so the shadow
// never reaches over the desktop's panels and the panel keeps at least the larger of the edge margin and the
// shadow margin from the free area's edges.
//
// `anchor` is the tray icon's rectangle, or the cursor as a 1x1 rectangle when the tray reports no geometry;
// the panel opens next to it, on the side facing the middle of the screen. Without an anchor it takes the
// corner by the desktop's panel (top right unless the free area ends above the screen's bottom while it
// starts at the screen's top). An anchor off the screen counts as none for the height, and the panel is
// kept inside the screen all the same.
//
// Where the window goes for a panel of `panel` (its shadow not included). It lies inside `screen.available`
// whenever the panel is no taller than maximumPanelHeight() allows; a taller one starts at the free area's
// top.
QRect windowGeometry(QSize panel, int shadowMargin, const std::optional<QRect>& anchor,
                     const ScreenArea& screen);

// Where the tray icon is for an anchor in the free area, which is not on the icon (the pointer on the icon's
// menu, which the tray opens from the icon into the free area): past the nearest edge of the free area that a
// desktop's panel lies beyond, just across it, as a click on an icon in that panel would be; along the edge
// it stays. An anchor outside the free area, or on a screen without panels, is kept.
QRect anchorOnPanel(const QRect& anchor, const ScreenArea& screen);

// Where an anchor given on a screen at `was` lies once that screen is at `now` (moved, or of another size),
// as a tray icon in a bar along the screen's edges goes along with the bar: it keeps its distance from the
// screen's edge nearer to it, across and down, where it lies in the outer third of the screen that way (the
// end of a bar), else its place in proportion (the middle of one).
QRect anchorOnChangedScreen(const QRect& anchor, const QRect& was, const QRect& now);

// The edge of the panel that windowGeometry keeps in place when only the panel's height changes: the bottom
// edge above an anchor in the lower half of the free area or in the corner over a bottom bar, so that the
// panel grows away from its tray icon; otherwise the top edge (beside a side panel the panel stays level
// with its anchor, and grows both ways).
Qt::Edge fixedEdge(const std::optional<QRect>& anchor, const ScreenArea& screen);

// The tallest the panel (its shadow not included) may be where windowGeometry puts it: above or below its
// anchor, the free area on that side less the gap and the margins, so that a tall panel never covers its
// tray icon; beside a side panel, in a corner or for an anchor off the screen, the whole free area less the
// margins. Never below PanelLogic::smallestPanelHeight.
int maximumPanelHeight(const std::optional<QRect>& anchor, const ScreenArea& screen, int shadowMargin);

} // namespace VantorMac::PanelWindowPlacement
