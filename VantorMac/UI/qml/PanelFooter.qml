import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Login item, the "more" menu and quit.
RowLayout {
    id: footer
    readonly property var loginButton: ViewModel.loginItemButton
    // On the screen shown, not on one fading out: only that footer answers the keyboard's shortcut.
    property bool current: true

    // The button the panel's menu opens from.
    readonly property Item menuButton: moreButton

    function focusMenuButton() {
        moreButton.forceActiveFocus(Presenter.keyboardNavigation ? Qt.TabFocusReason : Qt.OtherFocusReason)
    }

    objectName: "vantor.footer"
    spacing: Style.buttonSpacing

    PanelButton {
        id: loginButton
        objectName: "vantor.loginItem"
        focusRadius: Style.smallRadius
        text: footer.loginButton.text
        implicitWidth: loginLabel.implicitWidth
        implicitHeight: loginLabel.implicitHeight
        Accessible.name: footer.loginButton.accessibilityLabel
        Accessible.description: "点按切换"
        toolTip: "开启或关闭 Vantor 的开机自动启动"
        panelAction: footer.loginButton.action
        isSwitch: footer.loginButton.isSwitch
        switchOn: footer.loginButton.on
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

    PanelButton {
        id: moreButton
        focusRadius: Style.smallRadius
        objectName: "vantor.moreMenu"
        implicitWidth: Style.moreButtonWidth
        implicitHeight: Style.rowSymbolHeight
        accessibleRole: Accessible.ButtonMenu
        Accessible.name: "更多设置"
        panelAction: Logic.Action.openMenu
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

    PanelButton {
        objectName: "vantor.quit"
        focusRadius: Style.smallRadius
        implicitWidth: quitLabel.implicitWidth
        implicitHeight: quitLabel.implicitHeight
        Accessible.name: "退出"
        panelAction: Logic.Action.quit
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
            enabled: footer.current
            sequence: StandardKey.Quit
            onActivated: Presenter.perform(Logic.Action.quit)
        }
    }
}
