import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen while pairing: the code to scan or type, and the ways to renew or cancel it.
ColumnLayout {
    id: branch
    property QtObject model

    objectName: "vantor.branch.pairing"
    spacing: Style.sectionSpacing
    PairingCard { model: branch.model }
    RowLayout {
        spacing: Style.buttonSpacing
        Layout.fillWidth: true
        LightActionButton {
            objectName: "vantor.regenerate"
            title: "重新生成"
            systemImage: "arrow.2.squarepath"
            onClicked: {
                // Cancelling can close this branch under us: keep the model at hand.
                const model = branch.model
                model.cancelPairing()
                model.startPairing()
            }
        }
        LightActionButton {
            title: "取消"
            systemImage: "xmark"
            onClicked: branch.model.cancelPairing()
        }
    }
}
