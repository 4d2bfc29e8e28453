import QtQuick
import QtQuick.Controls
import Vantor.Panel

// A hint under the pointer, drawn as the panel's menus are: its card colour, a faint outline, its text.
ToolTip {
    id: tip
    objectName: "vantor.toolTip"
    delay: Style.toolTipDelay
    padding: Style.toolTipPadding
    font.pixelSize: Style.footnoteSize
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
}
