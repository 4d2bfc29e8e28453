import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The secondary full-width button: a faint fill and stroke in the text colour, always enabled.
AbstractButton {
    id: button
    property string title
    property string systemImage

    text: title
    Layout.fillWidth: true
    // Side by side, buttons share the row equally.
    Layout.preferredWidth: 1
    implicitWidth: label.implicitWidth + 24
    implicitHeight: Math.max(38, label.implicitHeight + 16)
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: title

    background: Rectangle {
        radius: 19
        color: Presenter.tint("primary", button.pressed ? 0.1 : 0.05)
        border.width: 1
        border.color: Presenter.tint("primary", 0.12)
    }

    contentItem: Item {
        RowLayout {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 6
            Icon {
                symbol: button.systemImage
                size: 14
                tint: Presenter.tint("primary")
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: button.title
                textFormat: Text.PlainText
                color: Presenter.tint("primary")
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
