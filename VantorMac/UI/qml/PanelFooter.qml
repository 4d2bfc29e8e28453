import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Login item, the "more" menu and quit.
RowLayout {
    id: footer
    property QtObject model
    readonly property var loginButton: Presenter.loginItemButton(model.loginItem)
    readonly property var menuEntries: Presenter.moreMenuEntries(model.credentialsExist, model.daemonState)
    signal unbindRequested()

    objectName: "vantor.footer"
    spacing: Style.buttonSpacing
    Layout.leftMargin: Style.footerInset
    Layout.rightMargin: Style.footerInset

    AbstractButton {
        objectName: "vantor.loginItem"
        text: footer.loginButton.text
        hoverEnabled: true
        implicitWidth: loginLabel.implicitWidth
        implicitHeight: loginLabel.implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: footer.loginButton.accessibilityLabel
        Accessible.description: "点按切换"
        ToolTip.visible: hovered
        ToolTip.text: "在 macOS 登录项中开启或关闭 Vantor"
        onClicked: {
            if (footer.loginButton.opensSystemSettings)
                Presenter.openLoginItemSettings()
            else
                footer.model.toggleLoginItem()
        }
        background: Item {}
        contentItem: Text {
            id: loginLabel
            text: footer.loginButton.text
            textFormat: Text.PlainText
            font.pixelSize: Style.captionSize
            color: Style.secondary
        }
    }

    Item { Layout.fillWidth: true }

    AbstractButton {
        id: moreButton
        objectName: "vantor.moreMenu"
        implicitWidth: Style.moreButtonWidth
        implicitHeight: Style.rowSymbolHeight
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: "更多设置"
        onClicked: moreMenu.popup(moreButton, 0, moreButton.height)
        background: Item {}
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                symbol: "ellipsis"
                size: Style.buttonSymbol
                tint: Style.secondary
            }
        }
    }

    AbstractButton {
        objectName: "vantor.quit"
        implicitWidth: quitLabel.implicitWidth
        implicitHeight: quitLabel.implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: "退出"
        onClicked: Presenter.requestQuit()
        background: Item {}
        contentItem: RowLayout {
            id: quitLabel
            spacing: Style.tightSpacing
            Icon { symbol: "power"; size: Style.captionSize; tint: Style.secondary }
            Text {
                text: "退出"
                textFormat: Text.PlainText
                font.pixelSize: Style.captionSize
                color: Style.secondary
            }
        }
        Shortcut {
            sequence: StandardKey.Quit
            onActivated: Presenter.requestQuit()
        }
    }

    // The entries the presenter lists for the daemon's state, in order; a separator is an empty, inert line.
    Menu {
        id: moreMenu
        objectName: "vantor.moreMenuPopup"
        Instantiator {
            model: footer.menuEntries
            delegate: MenuItem {
                required property var modelData
                text: modelData.title
                enabled: !modelData.separator
                height: modelData.separator ? separatorLine.height + 2 * Style.tightSpacing : implicitHeight
                palette.windowText: modelData.destructive ? Style.destructive : Style.primary
                palette.text: modelData.destructive ? Style.destructive : Style.primary
                Accessible.role: modelData.separator ? Accessible.Separator : Accessible.MenuItem
                Rectangle {
                    id: separatorLine
                    visible: parent.modelData.separator
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Style.divider
                }
                onTriggered: {
                    if (modelData.destructive)
                        footer.unbindRequested()
                    else
                        Presenter.chooseMenuEntry(modelData.entry, footer.model)
                }
            }
            onObjectAdded: (index, object) => moreMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => moreMenu.removeItem(object)
        }
    }
}
