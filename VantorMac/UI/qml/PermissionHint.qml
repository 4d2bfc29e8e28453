import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Shown while required permissions are missing; leads to the permission screen.
PanelButton {
    id: hint
    focusRadius: Style.smallRadius
    readonly property string hintText: ViewModel.permissionHint

    objectName: "vantor.permissionHint"
    visible: hintText.length > 0
    Layout.fillWidth: true
    implicitHeight: line.implicitHeight
    Accessible.name: hintText
    panelAction: Logic.Action.showPermissions
    background: Item {}
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    contentItem: Item {
        RowLayout {
            id: line
            anchors.centerIn: parent
            spacing: Style.iconTextSpacing
            Icon { symbol: "exclamationmark.shield"; size: Style.smallSymbol; tint: Style.orange }
            Text {
                text: hint.hintText
                textFormat: Text.PlainText
                font.pixelSize: Style.captionSize
                font.underline: hint.hovered
                color: Style.orangeText
                Accessible.ignored: true
            }
        }
    }
}
