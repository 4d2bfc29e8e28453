import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The panel's scroll bar: a thin thumb in the panel's right margin, shown whenever the content is taller
// than the panel (not only while scrolling, so that the user sees there is more below). During a change of
// screens it goes with the page or pages that need it, fading as they do.
ScrollBar {
    id: bar
    // The screens' pages it scrolls, and the height a page has in the panel without scrolling.
    property ScreenStack pages: null
    property real room: 0

    objectName: "vantor.scrollBar"
    opacity: pages ? pages.shownOfPagesTallerThan(room) : 1
    policy: ScrollBar.AsNeeded
    minimumSize: 0.1
    leftPadding: 0
    rightPadding: Style.scrollBarInset
    topPadding: Style.scrollBarInset
    bottomPadding: Style.scrollBarInset
    implicitWidth: Style.scrollBarWidth + Style.scrollBarInset
    // Only while the content is taller than the panel: a bar that is not drawn is not there for a screen
    // reader either.
    visible: size < 1
    Accessible.role: Accessible.ScrollBar
    Accessible.ignored: !visible

    contentItem: Rectangle {
        implicitWidth: Style.scrollBarWidth
        radius: width / 2
        color: bar.pressed || bar.hovered ? Style.scrollBarActiveThumb : Style.scrollBarThumb
    }
    background: Item {}
}
