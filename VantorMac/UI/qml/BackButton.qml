import QtQuick
import QtQuick.Controls
import Vantor.Panel

// A chevron in a square target; Esc does the same (the panel's own shortcut).
PanelButton {
    id: back
    focusRadius: Style.smallRadius
    objectName: "vantor.back"
    implicitWidth: Style.backButtonSize
    implicitHeight: Style.backButtonSize
    Accessible.name: "返回"
    panelAction: Logic.Action.goBack
    background: Item {}
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            symbol: "chevron.left"
            size: Style.headingSize
            tint: Style.primary
        }
    }
}
