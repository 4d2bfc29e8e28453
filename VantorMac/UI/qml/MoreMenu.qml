import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The "更多设置" menu: the entries the view model lists for the model's state, in order, on a card of the
// panel with a shadow; a separator is a thin inert line, the destructive entry is red. Choosing an entry
// hands its action to the presenter.
Menu {
    id: menu
    // The surface of the panel's card in the window: the window may be larger than the card, and only the
    // card shows and takes the pointer. The menu stays inside it, a little in from its edges.
    property rect area

    objectName: "vantor.moreMenuPopup"
    // Opened from the keyboard, the first entry is highlighted so the arrows and Return work at once.
    onOpened: currentIndex = Presenter.keyboardNavigation ? 0 : -1
    width: Style.menuWidth
    padding: Style.menuPadding
    leftMargin: area.x + Style.menuPadding
    topMargin: area.y + Style.menuPadding
    rightMargin: (Overlay.overlay ? Math.max(0, Overlay.overlay.width - area.x - area.width) : 0) +
                 Style.menuPadding
    bottomMargin: (Overlay.overlay ? Math.max(0, Overlay.overlay.height - area.y - area.height) : 0) +
                  Style.menuPadding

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

    // One menu item per row of the view model. The instantiator owns them (never the script engine, whose
    // garbage collector would take items that no script refers to): a row that changes changes its item in
    // place, a new list of rows makes new items.
    Instantiator {
        model: ViewModel.menuRows
        delegate: MenuItem {
            id: item
            required property int entry
            required property string title
            required property bool separator
            required property bool destructive
            required property int entryAction
            // What a screen reader calls it (PanelAccessibility): an entry with its press action, or a
            // separator, which it skips.
            readonly property int accessibleRole: separator ? Accessible.Separator : Accessible.MenuItem
            readonly property color textColor: destructive ? Style.destructiveText : Style.primary

            objectName: "vantor.menuEntry." + entry
            text: title
            // A separator is a thin inert line that the arrow keys pass over.
            enabled: !separator
            focusPolicy: separator ? Qt.NoFocus : Qt.StrongFocus
            implicitHeight: separator ? Style.menuSeparatorHeight : Style.menuItemHeight
            leftPadding: Style.menuItemPadding
            rightPadding: Style.menuItemPadding
            topPadding: separator ? (Style.menuSeparatorHeight - 1) / 2 : 0
            bottomPadding: separator ? Style.menuSeparatorHeight - 1 - topPadding : 0
            Accessible.name: text
            background: Rectangle {
                radius: Style.menuItemRadius
                color: !item.separator && (item.highlighted || item.pressed) ? Style.menuHighlight : "transparent"
            }
            contentItem: Item {
                implicitHeight: item.separator ? 1 : label.implicitHeight
                Rectangle {
                    visible: item.separator
                    width: parent.width
                    height: 1
                    color: Style.divider
                }
                Text {
                    id: label
                    visible: !item.separator
                    anchors.fill: parent
                    text: item.text
                    textFormat: Text.PlainText
                    font.pixelSize: Style.bodySize
                    color: item.textColor
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
            }
            indicator: null
            arrow: null
            onTriggered: Presenter.perform(entryAction)
        }
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        // Taken out, not destroyed: the instantiator destroys its own items.
        onObjectRemoved: (index, object) => {
            for (let i = 0; i < menu.count; ++i) {
                if (menu.itemAt(i) === object) {
                    menu.takeItem(i)
                    return
                }
            }
        }
    }
}
