import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The rounded container in which the screens group their rows.
Item {
    id: card
    default property alias content: stack.data
    property alias spacing: stack.spacing

    Layout.fillWidth: true
    implicitWidth: stack.implicitWidth + 2 * Style.cardPadding
    implicitHeight: stack.implicitHeight + 2 * Style.cardPadding

    Rectangle {
        anchors.fill: parent
        radius: Style.cardRadius
        color: Style.cardFill
    }

    ColumnLayout {
        id: stack
        x: Style.cardPadding
        y: Style.cardPadding
        width: card.width - 2 * Style.cardPadding
        spacing: Style.cardSpacing
    }
}
