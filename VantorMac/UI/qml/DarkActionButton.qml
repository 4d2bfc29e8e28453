import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The primary full-width button: dark gradient, light stroke, soft shadow; half opacity when disabled.
AbstractButton {
    id: button
    property string title
    property string systemImage
    property bool disabled: false

    text: title
    enabled: !disabled
    opacity: disabled ? 0.5 : 1.0
    Layout.fillWidth: true
    // Side by side, buttons share the row equally.
    Layout.preferredWidth: 1
    implicitWidth: label.implicitWidth + 24
    implicitHeight: Math.max(40, label.implicitHeight + 16)
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: title

    background: Item {
        SoftShadow {
            x: -10
            y: -10 + 3
            width: parent.width + 20
            height: parent.height + 20
            spread: 10
            cornerRadius: 20
            blurRadius: 7
            color: Qt.rgba(0, 0, 0, 0.2)
        }
        Rectangle {
            anchors.fill: parent
            radius: 20
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(0.16, 0.17, 0.21, 1) }
                GradientStop { position: 1.0; color: "black" }
            }
            border.width: 1
            border.color: Qt.rgba(1, 1, 1, 0.25)
        }
    }

    contentItem: Item {
        RowLayout {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 7
            Icon {
                symbol: button.systemImage
                size: 15
                tint: "white"
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: button.title
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 13
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                Accessible.ignored: true
            }
        }
    }
}
