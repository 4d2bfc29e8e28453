import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Shown while required permissions are missing; leads to the permission screen.
AbstractButton {
    id: hint
    property QtObject model
    readonly property string hintText: Presenter.permissionHintText(model.needsPermissionAttention, model.permissions)

    objectName: "vantor.permissionHint"
    visible: hintText.length > 0
    Layout.fillWidth: true
    implicitHeight: line.implicitHeight
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: hintText
    onClicked: hint.model.selectScreen("permissions")
    background: Item {}
    contentItem: Item {
        RowLayout {
            id: line
            anchors.centerIn: parent
            spacing: 5
            Icon { symbol: "exclamationmark.shield"; size: 11; tint: Presenter.tint("orange") }
            Text {
                text: hint.hintText
                textFormat: Text.PlainText
                font.pixelSize: 10
                font.underline: hint.hovered
                color: Presenter.tint("orange")
                Accessible.ignored: true
            }
        }
    }
}
