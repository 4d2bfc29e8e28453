import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The small row action of the permission screen: dark (black, white text) or light (faint fill).
PanelButton {
    id: capsule
    focusRadius: height / 2
    property bool dark: false

    implicitWidth: label.implicitWidth + Style.capsuleHorizontalPadding
    implicitHeight: label.implicitHeight + Style.capsuleVerticalPadding
    Accessible.name: text
    background: Rectangle {
        radius: height / 2
        color: capsule.dark ? Style.dark : Style.faintFill
        border.width: 1
        border.color: capsule.dark ? "transparent" : Style.faintStroke
    }
    contentItem: Text {
        id: label
        text: capsule.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Style.footnoteSize
        font.weight: capsule.dark ? Font.DemiBold : Font.Normal
        color: capsule.dark ? Style.inverseText : Style.primary
    }
}
