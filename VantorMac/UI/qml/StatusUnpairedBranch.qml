import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen when not paired: the invitation to pair, the components and the permission hint.
ColumnLayout {
    objectName: "vantor.branch.unpaired"
    spacing: Style.sectionSpacing
    UnboundCard {}
    DarkActionButton {
        objectName: "vantor.allowPairing"
        title: "允许新设备绑定"
        systemImage: "shield.checkered"
        disabled: !ViewModel.allowPairingEnabled
        panelAction: Logic.Action.allowPairing
    }
    StatusCard {}
    PermissionHint {}
}
