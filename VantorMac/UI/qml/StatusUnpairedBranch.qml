import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen when not paired: the invitation to pair, the components and the permission hint.
ColumnLayout {
    id: branch
    property QtObject model

    objectName: "vantor.branch.unpaired"
    spacing: Style.sectionSpacing
    UnboundCard {}
    DarkActionButton {
        objectName: "vantor.allowPairing"
        title: "允许新设备绑定"
        systemImage: "shield.checkered"
        disabled: !branch.model.canAllowPairing
        onClicked: branch.model.requestPairing()
    }
    StatusCard { model: branch.model }
    PermissionHint { model: branch.model }
}
