import QtQuick
import Vantor.Panel

// The footer's menu: above its button (the footer ends the panel), its right edge on the button's.
MoreMenu {
    id: menu
    property PanelFooter footer

    x: parent ? parent.width - width : 0
    y: -implicitHeight - Style.menuGap
    entries: footer ? footer.menuEntries : []
    onEntryChosen: entry => Presenter.chooseMenuEntry(entry, menu.footer.model)
    onUnbindChosen: menu.footer.unbindRequested()
}
