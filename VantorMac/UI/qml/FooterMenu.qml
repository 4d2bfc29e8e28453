import QtQuick
import Vantor.Panel

// The footer's menu: above its button (the footer ends the panel), its right edge on the button's. A menu
// that closes leaves the focus nowhere, so it hands the focus back to its button (Esc, a click elsewhere, an
// entry such as restarting the daemon), unless the choice opened another screen or a question: those take it.
MoreMenu {
    id: menu
    property PanelFooter footer
    // The screen the menu opened on.
    property string openedOn

    x: parent ? parent.width - width : 0
    y: -implicitHeight - Style.menuGap
    onAboutToShow: openedOn = ViewModel.screen.name
    onClosed: {
        if (ViewModel.screen.name === openedOn && !questionOpen())
            menu.footer.focusMenuButton()
    }

    // The panel, which the menu's button sits in, knows whether one of its questions is open.
    function questionOpen() {
        for (let item = parent; item; item = item.parent) {
            if (item.objectName === "vantor.panel")
                return item.questionOpen
        }
        return false
    }
}
