import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen while components are missing: what is missing and the one-click install.
ColumnLayout {
    objectName: "vantor.branch.setup"
    spacing: Style.sectionSpacing
    SetupWizardCard {}
    DarkActionButton {
        objectName: "vantor.installMissing"
        visible: ViewModel.installMissingShown
        title: "一键安装缺少的组件"
        systemImage: "arrow.down.circle"
        disabled: !ViewModel.installMissingEnabled
        panelAction: Logic.Action.installMissingComponents
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        readonly property string note: "只装一个也能用：Codex 和 Claude Code 至少需要一个。"
        text: ViewModel.keepPhrasesTogether(note)
        Accessible.name: note
        textFormat: Text.PlainText
        font.pixelSize: Style.captionSize
        color: Style.secondary
    }
}
