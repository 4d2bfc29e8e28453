#include "VantorMac/Popup/PanelWindowPlacement.h"

#include "VantorMac/UI/PanelLogic.h"

#include <algorithm>
#include <utility>

namespace VantorMac::PanelWindowPlacement {

namespace {

// The free area, never past the screen itself: with a fractional scale Qt may round the free area's size up
// by a pixel where the screen's is exact.
QRect freeArea(const ScreenArea& screen) {
    if (!screen.available.isValid())
        return screen.geometry;
    return screen.geometry.isValid() ? screen.available & screen.geometry : screen.available;
}

// Keeps the panel's span [start, start + length) `inset` inside [low, high). Where it is too long for that,
// its window (the span and `shadow` on both sides) stays inside as far as it fits, from the low edge.
int clampSpan(int start, int length, int low, int high, int inset, int shadow) {
    const int first = low + inset;
    const int last = high - inset - length;
    if (last >= first)
        return std::clamp(start, first, last);
    return std::max(low + shadow, std::min(start, high - shadow - length));
}

// Where the panel opens for an anchor: beside a side panel, or above or below the anchor.
enum class AnchorSide { left, right, above, below };

AnchorSide anchorSide(QPoint centre, const QRect& area) {
    if (centre.x() < area.x())
        return AnchorSide::left;
    if (centre.x() >= area.x() + area.width())
        return AnchorSide::right;
    return centre.y() < area.y() + area.height() / 2 ? AnchorSide::below : AnchorSide::above;
}

// Without an anchor the panel takes the corner by a bottom bar, else the top one.
bool cornerAtBottom(const ScreenArea& screen, const QRect& area) {
    const QRect whole = screen.geometry.isValid() ? screen.geometry : area;
    return area.y() <= whole.y() && area.y() + area.height() < whole.y() + whole.height();
}

} // namespace

QRect windowGeometry(QSize panel, int shadowMargin, const std::optional<QRect>& anchor,
                     const ScreenArea& screen) {
    const QRect area = freeArea(screen);
    const int shadow = std::max(shadowMargin, 0);
    const int inset = PanelLogic::panelInset(shadow);
    const int areaRight = area.x() + area.width();   // exclusive
    const int areaBottom = area.y() + area.height(); // exclusive
    int x = 0;
    int y = 0;
    if (anchor && anchor->isValid()) {
        const QPoint centre = anchor->center();
        switch (anchorSide(centre, area)) {
        case AnchorSide::left: // a side panel on the left: open to its right, level with the icon
            x = area.x() + anchorGap;
            y = centre.y() - panel.height() / 2;
            break;
        case AnchorSide::right:
            x = areaRight - anchorGap - panel.width();
            y = centre.y() - panel.height() / 2;
            break;
        case AnchorSide::below:
            x = centre.x() - panel.width() / 2;
            y = anchor->y() + anchor->height() + anchorGap;
            break;
        case AnchorSide::above:
            x = centre.x() - panel.width() / 2;
            y = anchor->y() - anchorGap - panel.height();
            break;
        }
    } else {
        x = areaRight - inset - panel.width();
        y = cornerAtBottom(screen, area) ? areaBottom - inset - panel.height() : area.y() + inset;
    }
    const QPoint panelTopLeft(clampSpan(x, panel.width(), area.x(), areaRight, inset, shadow),
                              clampSpan(y, panel.height(), area.y(), areaBottom, inset, shadow));
    return {panelTopLeft - QPoint(shadow, shadow), panel + QSize(2 * shadow, 2 * shadow)};
}

QRect anchorOnPanel(const QRect& anchor, const ScreenArea& screen) {
    const QRect area = freeArea(screen);
    const QRect whole = screen.geometry.isValid() ? screen.geometry : area;
    const QPoint centre = anchor.center();
    if (!area.contains(centre))
        return anchor;
    const int areaRight = area.x() + area.width();   // exclusive
    const int areaBottom = area.y() + area.height(); // exclusive
    // For each edge with a panel beyond it: how far it is, and the point just across it.
    std::optional<std::pair<int, QPoint>> nearest;
    const auto consider = [&](bool panelBeyond, int distance, QPoint across) {
        if (panelBeyond && (!nearest || distance < nearest->first))
            nearest = {distance, across};
    };
    consider(area.y() > whole.y(), centre.y() - area.y(), {centre.x(), area.y() - 1});
    consider(areaBottom < whole.y() + whole.height(), areaBottom - 1 - centre.y(), {centre.x(), areaBottom});
    consider(area.x() > whole.x(), centre.x() - area.x(), {area.x() - 1, centre.y()});
    consider(areaRight < whole.x() + whole.width(), areaRight - 1 - centre.x(), {areaRight, centre.y()});
    return nearest ? QRect(nearest->second, QSize(1, 1)) : anchor;
}

QRect anchorOnChangedScreen(const QRect& anchor, const QRect& was, const QRect& now) {
    // Where a point `at` of a span from `start`, `length` long, goes on one from `nowStart`, `nowLength`
    // long.
    const auto along = [](int at, int start, int length, int nowStart, int nowLength) {
        const int fromStart = at - start;
        const int fromEnd = start + length - 1 - at;
        if (3 * fromStart < length)
            return nowStart + fromStart;
        if (3 * fromEnd < length)
            return nowStart + nowLength - 1 - fromEnd;
        return nowStart + int(qint64(fromStart) * nowLength / std::max(length, 1));
    };
    if (!was.isValid() || !now.isValid())
        return anchor;
    const QPoint centre = anchor.center();
    const QPoint moved(along(centre.x(), was.x(), was.width(), now.x(), now.width()),
                       along(centre.y(), was.y(), was.height(), now.y(), now.height()));
    return anchor.translated(moved - centre);
}

Qt::Edge fixedEdge(const std::optional<QRect>& anchor, const ScreenArea& screen) {
    const QRect area = freeArea(screen);
    const bool atBottom = anchor && anchor->isValid()
                              ? anchorSide(anchor->center(), area) == AnchorSide::above
                              : cornerAtBottom(screen, area);
    return atBottom ? Qt::BottomEdge : Qt::TopEdge;
}

int maximumPanelHeight(const std::optional<QRect>& anchor, const ScreenArea& screen, int shadowMargin) {
    const QRect area = freeArea(screen);
    const int whole = PanelLogic::maximumPanelHeight(area.height(), shadowMargin);
    if (!anchor || !anchor->isValid())
        return whole;
    const AnchorSide side = anchorSide(anchor->center(), area);
    if (side == AnchorSide::left || side == AnchorSide::right)
        return whole; // beside a side panel
    // From the anchor (and its gap) to the far edge of the free area.
    const int inset = PanelLogic::panelInset(shadowMargin);
    const int areaTop = area.y() + inset;
    const int areaBottom = area.y() + area.height() - inset; // exclusive
    const int free = side == AnchorSide::below
                         ? areaBottom - std::max(anchor->y() + anchor->height() + anchorGap, areaTop)
                         : std::min(anchor->y() - anchorGap, areaBottom) - areaTop;
    return std::clamp(free, PanelLogic::smallestPanelHeight, whole);
}

} // namespace VantorMac::PanelWindowPlacement
