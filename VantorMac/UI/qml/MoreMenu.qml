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

    // The entries are built afresh whenever the list changes: a line is a menu item, a separator is a menu
    // separator (which a screen reader skips, unlike an empty item).
    onEntriesChanged: rebuild()
    Component.onCompleted: rebuild()
    function rebuild() {
        while (count > 0)
            removeItem(itemAt(0))
        for (const entry of entries)
            addItem((entry.separator ? separatorComponent : entryComponent).createObject(null, { entry: entry }))
    }

    Component {
        id: entryComponent
        MenuItem {
            id: item
            property var entry
            readonly property color textColor: entry.destructive ? Style.destructiveText : Style.primary
            text: entry.title
            implicitHeight: Style.menuItemHeight
            leftPadding: Style.menuItemPadding
            rightPadding: Style.menuItemPadding
            Accessible.name: text
            background: Rectangle {
                radius: Style.menuItemRadius
                color: item.highlighted || item.pressed ? Style.menuHighlight : "transparent"
            }
            contentItem: Text {
                text: item.text
                textFormat: Text.PlainText
                font.pixelSize: Style.bodySize
                color: item.textColor
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            indicator: null
            arrow: null
            onTriggered: {
                if (entry.destructive)
                    menu.unbindChosen()
                else
                    menu.entryChosen(entry.entry)
            }
        }
    }

    Component {
        id: separatorComponent
        MenuSeparator {
            property var entry
            Accessible.role: Accessible.Separator
            // A line of one pixel in the middle of the separator's height.
            topPadding: (Style.menuSeparatorHeight - 1) / 2
            bottomPadding: Style.menuSeparatorHeight - 1 - topPadding
            leftPadding: Style.menuItemPadding
            rightPadding: Style.menuItemPadding
            contentItem: Rectangle {
                implicitHeight: 1
                color: Style.divider
            }
        }
    }
}
