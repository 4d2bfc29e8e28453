import QtQuick
import Vantor.Panel

// The footer's menu, the panel's own (its parent), opened above the button of the footer shown (the footer
// ends the panel), its right edge on the button's. A menu that closes leaves the focus nowhere, so it hands
// the focus back to its button (Esc, a click elsewhere, an entry such as restarting the daemon), unless the
// choice opened another screen or a question: those take it.
MoreMenu {
    id: menu
    // The footer it opens from, that of the screen shown.
    property PanelFooter footer
    // The screen the menu opened on.
    property string openedOn

    onAboutToShow: {
        openedOn = ViewModel.screen.name
        const button = footer.menuButton
        const corner = button.mapToItem(parent, button.width, 0)
        x = corner.x - width
        y = corner.y - implicitHeight - Style.menuGap
    }
    onClosed: {
        if (ViewModel.screen.name === openedOn && !parent.questionOpen)
            menu.footer.focusMenuButton()
    }
}
