import QtQuick
import QtQuick.Controls
import Vantor.Panel

// A chevron in a 24 × 24 target; Escape does the same.
AbstractButton {
    id: back
    objectName: "vantor.back"
    implicitWidth: 24
    implicitHeight: 24
    Accessible.role: Accessible.Button
    Accessible.name: "返回"
    background: Item {}
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            symbol: "chevron.left"
            size: 16
            tint: Presenter.tint("primary")
        }
    }
    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: back.clicked()
    }
}
