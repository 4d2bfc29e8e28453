import QtQuick
import Vantor.Panel

// The footer's menu: above its button (the footer ends the panel), its right edge on the button's. Closed
// without a choice (Esc, a click elsewhere), it hands the focus back to its button.
MoreMenu {
    id: menu
    // The footer it opens from, that of the screen shown.
    property PanelFooter footer
    property bool chosen: false

    onAboutToShow: {
        chosen = false
        const button = footer.menuButton
        const corner = button.mapToItem(parent, button.width, 0)
        x = corner.x - width
        y = corner.y - implicitHeight - Style.menuGap
    }
    onEntryChosen: chosen = true
    onClosed: if (!chosen) menu.footer.focusMenuButton()
}
