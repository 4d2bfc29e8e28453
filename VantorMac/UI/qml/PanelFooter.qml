import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Login item, the "more" menu and quit.
RowLayout {
    id: footer
    property QtObject model
    readonly property var loginButton: Presenter.loginItemButton(model.loginItem)
    readonly property var entryIds: Presenter.moreMenuEntries(model.credentialsExist, model.daemonState)
                                            .filter(e => !e.separator).map(e => e.id)
    signal unbindRequested()

    objectName: "vantor.footer"
    spacing: 10
    Layout.leftMargin: 4
    Layout.rightMargin: 4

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
            font.pixelSize: 10
            color: Presenter.tint("secondary")
        }
    }

    Item { Layout.fillWidth: true }

    AbstractButton {
        id: moreButton
        objectName: "vantor.moreMenu"
        implicitWidth: 20
        implicitHeight: 16
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: "更多设置"
        onClicked: moreMenu.popup(moreButton, 0, moreButton.height)
        background: Item {}
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                symbol: "ellipsis"
                size: 14
                tint: Presenter.tint("secondary")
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
            spacing: 3
            Icon { symbol: "power"; size: 10; tint: Presenter.tint("secondary") }
            Text {
                text: "退出"
                textFormat: Text.PlainText
                font.pixelSize: 10
                color: Presenter.tint("secondary")
            }
        }
        Shortcut {
            sequence: StandardKey.Quit
            onActivated: Presenter.requestQuit()
        }
    }

    Menu {
        id: moreMenu
        objectName: "vantor.moreMenuPopup"
        MenuItem {
            text: Presenter.menuEntryTitle("permissions")
            onTriggered: footer.model.selectScreen("permissions")
        }
        MenuItem {
            text: Presenter.menuEntryTitle("setup")
            onTriggered: footer.model.selectScreen("setup")
        }
        MenuSeparator {
            visible: footer.model.credentialsExist
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            text: Presenter.menuEntryTitle("restartDaemon")
            visible: footer.entryIds.indexOf("restartDaemon") >= 0
            height: visible ? implicitHeight : 0
            onTriggered: footer.model.restartDaemon()
        }
        MenuItem {
            text: Presenter.menuEntryTitle("stopDaemon")
            visible: footer.entryIds.indexOf("stopDaemon") >= 0
            height: visible ? implicitHeight : 0
            onTriggered: footer.model.stopDaemon()
        }
        MenuItem {
            text: Presenter.menuEntryTitle("startDaemon")
            visible: footer.entryIds.indexOf("startDaemon") >= 0
            height: visible ? implicitHeight : 0
            onTriggered: footer.model.restartDaemon()
        }
        MenuSeparator {
            visible: footer.model.credentialsExist
            height: visible ? implicitHeight : 0
        }
        MenuItem {
            id: unbindItem
            text: Presenter.menuEntryTitle("unbind")
            visible: footer.entryIds.indexOf("unbind") >= 0
            height: visible ? implicitHeight : 0
            palette.windowText: "#d70015"
            palette.text: "#d70015"
            onTriggered: footer.unbindRequested()
        }
    }
}
