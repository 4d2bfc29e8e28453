import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen when paired: the bound phone, the components, and what the user can do next.
ColumnLayout {
    id: branch
    property QtObject model

    objectName: "vantor.branch.paired"
    spacing: Style.sectionSpacing
    BoundCard { model: branch.model }
    StatusCard { model: branch.model }
    RowLayout {
        spacing: Style.buttonSpacing
        Layout.fillWidth: true
        LightActionButton {
            title: "允许新设备绑定"
            systemImage: "plus"
            onClicked: branch.model.requestPairing()
        }
        LightActionButton {
            title: "查看日志"
            systemImage: "doc.text"
            onClicked: branch.model.openLogs()
        }
    }
    PermissionHint { model: branch.model }
}
