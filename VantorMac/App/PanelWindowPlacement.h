#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace VantorMac::PanelWindowPlacement {

// One screen: its whole area and the part the desktop's own panels leave free.
struct ScreenArea {
    QRect geometry;
    QRect available;
};

// Space kept between the panel and the screen edge, and between the panel and its anchor.
inline constexpr int edgeMargin = 8;
inline constexpr int anchorGap = 4;

// Where the panel's top-left corner goes. `anchor` is the tray icon's rectangle, or the cursor as a 1x1
// rectangle when the tray reports no geometry; the panel opens next to it, on the side facing the middle of
// the screen. Without an anchor it takes the corner by the desktop's panel (top right unless the free area
// ends above the screen's bottom while it starts at the screen's top). The result always lies inside
// `screen.available` as far as the panel fits.
QPoint topLeft(QSize panel, const std::optional<QRect>& anchor, const ScreenArea& screen);

// The height the panel may take where topLeft puts it: above or below its anchor, the free area on that side
// less the gap and the edge margin, so that a tall panel never covers its tray icon; beside a side panel, in
// a corner or for an anchor off the screen, the whole free area.
int freeHeight(const std::optional<QRect>& anchor, const ScreenArea& screen);

} // namespace VantorMac::PanelWindowPlacement
