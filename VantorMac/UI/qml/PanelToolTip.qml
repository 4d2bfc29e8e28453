import QtQuick
import QtQuick.Controls
import Vantor.Panel

// A hint under the pointer, drawn as the panel's menus are: its card colour, a faint outline, its text.
ToolTip {
    id: tip
    // The surface of the card of the panel the control is on (its root item has it), in the window: the
    // window may be larger than the card, and only the card shows and takes the pointer. The hint stays inside
    // it, a little in from its edges; where it has no room above the control, it goes below.
    readonly property rect area: {
        for (let item = parent; item; item = item.parent) {
            if (item.surfaceRect !== undefined)
                return item.surfaceRect
        }
        return Qt.rect(0, 0, Overlay.overlay ? Overlay.overlay.width : 0,
                       Overlay.overlay ? Overlay.overlay.height : 0)
    }

    objectName: "vantor.toolTip"
    delay: Style.toolTipDelay
    padding: Style.toolTipPadding
    font.pixelSize: Style.footnoteSize
    leftMargin: area.x + Style.toolTipPadding
    topMargin: area.y + Style.toolTipPadding
    rightMargin: (Overlay.overlay ? Math.max(0, Overlay.overlay.width - area.x - area.width) : 0) +
                 Style.toolTipPadding
    bottomMargin: (Overlay.overlay ? Math.max(0, Overlay.overlay.height - area.y - area.height) : 0) +
                  Style.toolTipPadding
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        color: Style.primary
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: Style.menuItemRadius
        color: Style.popupFill
        border.width: 1
        border.color: Style.popupStroke
    }

    // It goes with the window: shown again, the panel has no hint until the pointer rests on a control anew.
    Connections {
        target: tip.parent ? tip.parent.Window.window : null
        function onVisibleChanged() {
            if (!tip.parent.Window.window.visible)
                tip.close()
        }
    }
}
