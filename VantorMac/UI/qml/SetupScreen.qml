import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The environment check: every component with its state, and the actions that fix what is missing.
ColumnLayout {
    id: screen
    property QtObject model
    readonly property var buttons: ViewModel.setupButtons

    objectName: "vantor.setupScreen"
    spacing: Style.sectionSpacing

    RowLayout {
        Layout.fillWidth: true
        BackButton { onClicked: Presenter.goBack(screen.model) }
        Text {
            objectName: "vantor.setupTitle"
            text: "环境检查"
            Accessible.role: Accessible.Heading
            Accessible.name: text
            textFormat: Text.PlainText
            font.pixelSize: Style.titleSize
            font.weight: Font.DemiBold
            color: Style.primary
        }
        Item { Layout.fillWidth: true }
    }

    VantorCard {
        Repeater {
            model: ViewModel.setupRows
            delegate: ColumnLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: Style.cardSpacing
                CardDivider { visible: index > 0 }
                SetupRow { entry: modelData }
            }
        }
    }

    DarkActionButton {
        title: ViewModel.kivoInstallTitle
        systemImage: "arrow.down.circle"
        disabled: !screen.buttons.kivoInstallEnabled
        onClicked: screen.model.installComponents(screen.buttons.kivoInstall)
    }
    DarkActionButton {
        visible: screen.buttons.commandLineToolsShown
        title: "安装命令行工具"
        systemImage: "hammer"
        disabled: !screen.buttons.commandLineToolsEnabled
        onClicked: screen.model.installComponents(screen.buttons.commandLineToolsInstall)
    }
    LightActionButton {
        visible: screen.buttons.codexLoginShown
        title: "打开终端登录 Codex"
        systemImage: "terminal"
        onClicked: screen.model.openTerminalLogin("codex login")
    }
    LightActionButton {
        visible: screen.buttons.claudeLoginShown
        title: "打开终端登录 Claude"
        systemImage: "terminal"
        onClicked: screen.model.openTerminalLogin("claude auth login")
    }
    LinkText {
        text: "Codex 安装说明"
        url: ViewModel.codexGuideUrl
        model: screen.model
    }
    LinkText {
        text: "Claude Code 安装说明"
        url: ViewModel.claudeGuideUrl
        model: screen.model
    }
}
