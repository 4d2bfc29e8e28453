import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen while pairing: the code to scan or type, and the ways to renew or cancel it.
ColumnLayout {
    objectName: "vantor.branch.pairing"
    spacing: Style.sectionSpacing
    PairingCard {}
    RowLayout {
        spacing: Style.buttonSpacing
        Layout.fillWidth: true
        LightActionButton {
            objectName: "vantor.regenerate"
            title: "重新生成"
            systemImage: "arrow.2.squarepath"
            panelAction: Logic.Action.regeneratePairing
        }
        LightActionButton {
            objectName: "vantor.cancelPairing"
            title: "取消"
            systemImage: "xmark"
            panelAction: Logic.Action.cancelPairing
        }
    }
}
