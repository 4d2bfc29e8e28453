import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The status screen while components are missing: what is missing and the one-click install.
ColumnLayout {
    id: branch
    property QtObject model

    objectName: "vantor.branch.setup"
    spacing: Style.sectionSpacing
    SetupWizardCard { model: branch.model }
    DarkActionButton {
        visible: branch.model.hasInstallableComponents
        title: "一键安装缺少的组件"
        systemImage: "arrow.down.circle"
        disabled: branch.model.isWorking
        onClicked: branch.model.installMissingComponents()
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
