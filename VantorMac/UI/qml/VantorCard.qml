import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The rounded container in which the screens group their rows.
Item {
    id: card
    default property alias content: stack.data
    property alias spacing: stack.spacing

    Layout.fillWidth: true
    implicitWidth: stack.implicitWidth + 28
    implicitHeight: stack.implicitHeight + 28

    Rectangle {
        anchors.fill: parent
        radius: 16
        color: Presenter.tint("primary", 0.045)
    }

    ColumnLayout {
        id: stack
        x: 14
        y: 14
        width: card.width - 28
        spacing: 8
    }
}
