import QtQuick
import Vantor.Panel

// The footer's menu, the panel's own, opened from the button of the footer shown (the footer ends the
// panel): just above the button, its right edge on the button's. It stays there while open, wherever the
// button goes (an error banner that comes moves the footer) and however tall its entries make it; on a change
// of screens it goes with the footer shown, and a screen without a footer closes it. A menu that closes leaves
// the focus nowhere, so it hands the focus back to its button (Esc, a click elsewhere, an entry such as
// restarting the daemon), unless the choice opened another screen or a question: those take it, or it closed
// as the panel went away: the panel shows again with nothing focused.
MoreMenu {
    id: menu
    // The panel it belongs to, and its screens, whose page shown has the footer the menu opens from.
    property Item panel
    property Item screens
    readonly property PanelFooter footer: screens && screens.page ? screens.page.footer : null
    // The screen the menu opened on.
    property string openedOn

    // A popup keeps its place beside its parent item however that moves.
    parent: footer ? footer.menuButton : panel
    x: footer ? footer.menuButton.width - width : 0
    y: -implicitHeight - Style.menuGap
    area: panel ? panel.surfaceRect : Qt.rect(0, 0, 0, 0)

    onFooterChanged: {
        if (!footer)
            close()
    }
    onAboutToShow: openedOn = ViewModel.screen.name
    onClosed: {
        if (footer && ViewModel.screen.name === openedOn && !panel.questionOpen && panel.Window.window &&
                panel.Window.window.visible)
            footer.focusMenuButton()
    }
}
