import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The "更多设置" menu: the entries the presenter lists for the daemon's state, in order, on a card of the
// panel with a shadow; a separator is a thin inert line, the destructive entry is red.
Menu {
    id: menu
    property var entries: []
    signal entryChosen(var entry)
    signal unbindChosen()

    objectName: "vantor.moreMenuPopup"
    // Opened from the keyboard, the first entry is highlighted so the arrows and Return work at once.
    onOpened: currentIndex = Presenter.keyboardNavigation ? 0 : -1
    width: Style.menuWidth
    padding: Style.menuPadding
    margins: Style.menuPadding

    background: Item {
        implicitWidth: Style.menuWidth
        SoftShadow {
            anchors.fill: parent
            anchors.margins: -Style.popupShadowSpread
            anchors.topMargin: -Style.popupShadowSpread + Style.popupShadowOffset
            anchors.bottomMargin: -Style.popupShadowSpread - Style.popupShadowOffset
            spread: Style.popupShadowSpread
            blurRadius: Style.popupShadowBlur
            cornerRadius: Style.menuRadius
            color: Style.popupShadow
        }
        Rectangle {
            anchors.fill: parent
            radius: Style.menuRadius
            color: Style.popupFill
            border.width: 1
            border.color: Style.popupStroke
        }
    }

    Instantiator {
        model: menu.entries
        delegate: MenuItem {
            id: item
            required property var modelData
            readonly property bool separator: modelData.separator
            readonly property color textColor: modelData.destructive ? Style.destructiveText : Style.primary
            text: modelData.title
            enabled: !separator
            implicitHeight: separator ? Style.menuSeparatorHeight : Style.menuItemHeight
            leftPadding: Style.menuItemPadding
            rightPadding: Style.menuItemPadding
            Accessible.role: separator ? Accessible.Separator : Accessible.MenuItem
            Accessible.name: separator ? "" : text
            background: Item {
                Rectangle {
                    visible: !item.separator
                    anchors.fill: parent
                    radius: Style.menuItemRadius
                    color: item.highlighted || item.pressed ? Style.menuHighlight : "transparent"
                }
                Rectangle {
                    visible: item.separator
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.leftMargin: Style.menuItemPadding
                    anchors.rightMargin: Style.menuItemPadding
                    height: 1
                    color: Style.divider
                }
            }
            contentItem: Text {
                text: item.separator ? "" : item.text
                textFormat: Text.PlainText
                font.pixelSize: Style.bodySize
                color: item.textColor
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            indicator: null
            arrow: null
            onTriggered: {
                if (modelData.destructive)
                    menu.unbindChosen()
                else
                    menu.entryChosen(modelData.entry)
            }
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
