import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen when paired: the bound phone, the components, and what the user can do next.
ColumnLayout {
    objectName: "vantor.branch.paired"
    spacing: Style.sectionSpacing
    BoundCard {}
    StatusCard {}
    RowLayout {
        spacing: Style.buttonSpacing
        Layout.fillWidth: true
        LightActionButton {
            objectName: "vantor.allowPairing"
            title: "允许新设备绑定"
            systemImage: "plus"
            panelAction: Logic.Action.allowPairing
        }
        LightActionButton {
            objectName: "vantor.openLogs"
            title: "查看日志"
            systemImage: "doc.text"
            panelAction: Logic.Action.openLogs
        }
    }
    PermissionHint {}
}
