import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The environment check: every component with its state, and the actions that fix what is missing.
ColumnLayout {
    id: screen
    readonly property var buttons: ViewModel.setupButtons

    objectName: "vantor.setupScreen"
    spacing: Style.sectionSpacing

    RowLayout {
        Layout.fillWidth: true
        BackButton {}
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
                id: component
                required property int index
                required property string symbol
                required property string title
                required property string detail
                required property int tint
                required property string mark
                required property int markTint
                Layout.fillWidth: true
                spacing: Style.cardSpacing
                CardDivider { visible: component.index > 0 }
                SetupRow {
                    symbol: component.symbol
                    title: component.title
                    detail: component.detail
                    tint: component.tint
                    mark: component.mark
                    markTint: component.markTint
                }
            }
        }
    }

    DarkActionButton {
        objectName: "vantor.installKivo"
        title: ViewModel.kivoInstallTitle
        systemImage: "arrow.down.circle"
        disabled: !screen.buttons.kivoInstallEnabled
        panelAction: Logic.Action.installKivo
    }
    DarkActionButton {
        objectName: "vantor.installCommandLineTools"
        visible: screen.buttons.commandLineToolsShown
        title: "安装命令行工具"
        systemImage: "hammer"
        disabled: !screen.buttons.commandLineToolsEnabled
        panelAction: Logic.Action.installCommandLineTools
    }
    LightActionButton {
        objectName: "vantor.loginCodex"
        visible: screen.buttons.codexLoginShown
        title: "打开终端登录 Codex"
        systemImage: "terminal"
        panelAction: Logic.Action.loginCodex
    }
    LightActionButton {
        objectName: "vantor.loginClaude"
        visible: screen.buttons.claudeLoginShown
        title: "打开终端登录 Claude"
        systemImage: "terminal"
        panelAction: Logic.Action.loginClaude
    }
    LinkText {
        objectName: "vantor.codexGuide"
        text: "Codex 安装说明"
        panelAction: Logic.Action.openCodexGuide
    }
    LinkText {
        objectName: "vantor.claudeGuide"
        text: "Claude Code 安装说明"
        panelAction: Logic.Action.openClaudeGuide
    }
}
