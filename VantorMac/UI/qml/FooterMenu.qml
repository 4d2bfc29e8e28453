import QtQuick
import Vantor.Panel

// The footer's menu: above its button (the footer ends the panel), its right edge on the button's. Closed
// without a choice (Esc, a click elsewhere), it hands the focus back to its button.
MoreMenu {
    id: menu
    property PanelFooter footer
    property bool chosen: false

    x: parent ? parent.width - width : 0
    y: -implicitHeight - Style.menuGap
    onAboutToShow: chosen = false
    onEntryChosen: chosen = true
    onClosed: if (!chosen) menu.footer.focusMenuButton()
}
