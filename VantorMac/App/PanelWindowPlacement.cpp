#include "VantorMac/App/PanelWindowPlacement.h"

#include <algorithm>

namespace VantorMac::PanelWindowPlacement {

namespace {

// Keeps [start, start + length) inside [low, high) with the margin, preferring the low edge when it cannot.
int clampSpan(int start, int length, int low, int high) {
    const int first = low + edgeMargin;
    const int last = high - edgeMargin - length;
    if (last < first)
        return std::max(low, std::min(start, high - length));
    return std::clamp(start, first, last);
}

} // namespace

QPoint topLeft(QSize panel, const std::optional<QRect>& anchor, const ScreenArea& screen) {
    const QRect area = screen.available.isValid() ? screen.available : screen.geometry;
    const int areaRight = area.x() + area.width();   // exclusive
    const int areaBottom = area.y() + area.height(); // exclusive
    int x = 0;
    int y = 0;
    if (anchor && anchor->isValid()) {
        const QPoint centre = anchor->center();
        if (centre.x() < area.x()) {
            // A side panel on the left: open to its right, level with the icon.
            x = area.x() + anchorGap;
            y = centre.y() - panel.height() / 2;
        } else if (centre.x() >= areaRight) {
            x = areaRight - anchorGap - panel.width();
            y = centre.y() - panel.height() / 2;
        } else {
            x = centre.x() - panel.width() / 2;
            const bool upperHalf = centre.y() < area.y() + area.height() / 2;
            y = upperHalf ? anchor->y() + anchor->height() + anchorGap
                          : anchor->y() - anchorGap - panel.height();
        }
    } else {
        const QRect whole = screen.geometry.isValid() ? screen.geometry : area;
        const bool panelAtBottom =
            area.y() <= whole.y() && area.y() + area.height() < whole.y() + whole.height();
        x = areaRight - edgeMargin - panel.width();
        y = panelAtBottom ? areaBottom - edgeMargin - panel.height() : area.y() + edgeMargin;
    }
    return {clampSpan(x, panel.width(), area.x(), areaRight),
            clampSpan(y, panel.height(), area.y(), areaBottom)};
}

int freeHeight(const std::optional<QRect>& anchor, const ScreenArea& screen) {
    const QRect area = screen.available.isValid() ? screen.available : screen.geometry;
    const int areaRight = area.x() + area.width();   // exclusive
    const int areaBottom = area.y() + area.height(); // exclusive
    if (!anchor || !anchor->isValid())
        return area.height();
    const QPoint centre = anchor->center();
    if (centre.x() < area.x() || centre.x() >= areaRight)
        return area.height();
    const bool upperHalf = centre.y() < area.y() + area.height() / 2;
    // From the anchor (and its gap) to the far edge of the free area, less the margin kept there.
    const int free = upperHalf ? areaBottom - edgeMargin - (anchor->y() + anchor->height() + anchorGap)
                               : anchor->y() - anchorGap - edgeMargin - area.y();
    return std::clamp(free, 0, area.height());
}

} // namespace VantorMac::PanelWindowPlacement
