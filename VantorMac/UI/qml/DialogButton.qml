import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// A button of the panel's dialogs, sharing their row equally: the panel's light button, or a red one for
// the destructive choice.
PanelButton {
    id: button
    focusRadius: Style.dialogButtonRadius
    property string title
    property bool destructive: false

    text: title
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitWidth: label.implicitWidth + Style.buttonPadding
    implicitHeight: Style.dialogButtonHeight
    Accessible.name: title

    background: Rectangle {
        radius: Style.dialogButtonRadius
        color: button.destructive ? (button.pressed ? Style.destructivePressed : Style.destructive)
                                  : (button.pressed ? Style.lightButtonPressedFill : Style.lightButtonFill)
        border.width: button.destructive ? 0 : 1
        border.color: Style.faintStroke
    }

    contentItem: Text {
        id: label
        text: button.title
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        font.pixelSize: Style.labelSize
        font.weight: Font.DemiBold
        color: button.destructive ? Style.inverseText : Style.primary
        Accessible.ignored: true
    }
}
