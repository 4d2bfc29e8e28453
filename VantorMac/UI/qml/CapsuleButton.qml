import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The small row action of the permission screen: dark (black, white text) or light (faint fill).
AbstractButton {
    id: capsule
    property bool dark: false

    implicitWidth: label.implicitWidth + 22
    implicitHeight: label.implicitHeight + 12
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    background: Rectangle {
        radius: height / 2
        color: capsule.dark ? "black" : Presenter.tint("primary", 0.06)
        border.width: 1
        border.color: capsule.dark ? "transparent" : Presenter.tint("primary", 0.12)
    }
    contentItem: Text {
        id: label
        text: capsule.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 11
        font.weight: capsule.dark ? Font.DemiBold : Font.Normal
        color: capsule.dark ? "white" : Presenter.tint("primary")
    }
}
