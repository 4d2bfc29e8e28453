import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The secondary full-width button: a faint fill and stroke in the text colour, always enabled.
PanelButton {
    id: button
    focusRadius: Style.lightButtonRadius
    property string title
    property string systemImage

    text: title
    Layout.fillWidth: true
    // Side by side, buttons share the row equally.
    Layout.preferredWidth: 1
    implicitWidth: label.implicitWidth + Style.buttonPadding
    implicitHeight: Math.max(Style.lightButtonHeight, label.implicitHeight + Style.buttonVerticalPadding)
    Accessible.name: title

    background: Rectangle {
        radius: Style.lightButtonRadius
        color: button.pressed ? Style.lightButtonPressedFill : Style.lightButtonFill
        border.width: 1
        border.color: Style.faintStroke
    }

    contentItem: Item {
        RowLayout {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: Style.lightButtonIconSpacing
            Icon {
                symbol: button.systemImage
                size: Style.buttonSymbol
                tint: Style.primary
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: button.title
                textFormat: Text.PlainText
                color: Style.primary
                font.pixelSize: Style.labelSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                Accessible.ignored: true
            }
        }
    }
}
