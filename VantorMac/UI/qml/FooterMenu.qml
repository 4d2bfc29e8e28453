import QtQuick
import Vantor.Panel

// The footer's menu, the panel's own (its parent), opened above the button of the footer shown (the footer
// ends the panel), its right edge on the button's. On a change of screens it goes with the footer shown, and
// a screen without a footer closes it. A menu that closes leaves the focus nowhere, so it hands the focus back
// to its button (Esc, a click elsewhere, an entry such as restarting the daemon), unless the choice opened
// another screen or a question: those take it.
MoreMenu {
    id: menu
    // The panel's screens, whose page shown has the footer the menu opens from.
    property Item screens
    readonly property PanelFooter footer: screens && screens.page ? screens.page.footer : null
    // The screen the menu opened on.
    property string openedOn

    onFooterChanged: {
        if (!footer)
            close()
    }
    onAboutToShow: {
        openedOn = ViewModel.screen.name
        const button = footer.menuButton
        const corner = button.mapToItem(parent, button.width, 0)
        x = corner.x - width
        y = corner.y - implicitHeight - Style.menuGap
    }
    onClosed: {
        if (footer && ViewModel.screen.name === openedOn && !parent.questionOpen)
            footer.focusMenuButton()
    }
}
