import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The main screen: setup needed, pairing, paired or not paired, in that order of precedence.
ColumnLayout {
    id: screen
    property QtObject model
    readonly property int branch: Presenter.statusBranch(model.needsSetup, model.isPairing, model.credentialsExist)

    objectName: "vantor.statusScreen"
    spacing: Style.sectionSpacing

    // One branch shows; the presenter's StatusBranch value picks it, in that enumeration's order.
    Loader {
        Layout.fillWidth: true
        sourceComponent: [setupBranch, pairingBranch, pairedBranch, unpairedBranch][screen.branch]
    }

    Component {
        id: setupBranch
        ColumnLayout {
            objectName: "vantor.branch.setup"
            spacing: Style.sectionSpacing
            SetupWizardCard { model: screen.model }
            DarkActionButton {
                visible: screen.model.hasInstallableComponents
                title: "一键安装缺少的组件"
                systemImage: "arrow.down.circle"
                disabled: screen.model.isWorking
                onClicked: screen.model.installMissingComponents()
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                readonly property string note: "只装一个也能用：Codex 和 Claude Code 至少需要一个。"
                text: Presenter.keepPhrasesTogether(note)
                Accessible.name: note
                textFormat: Text.PlainText
                font.pixelSize: Style.captionSize
                color: Style.secondary
            }
        }
    }

    Component {
        id: pairingBranch
        ColumnLayout {
            objectName: "vantor.branch.pairing"
            spacing: Style.sectionSpacing
            PairingCard { model: screen.model }
            RowLayout {
                spacing: Style.buttonSpacing
                Layout.fillWidth: true
                LightActionButton {
                    objectName: "vantor.regenerate"
                    title: "重新生成"
                    systemImage: "arrow.2.squarepath"
                    onClicked: {
                        // Cancelling can close this branch under us: keep the model at hand.
                        const model = screen.model
                        model.cancelPairing()
                        model.startPairing()
                    }
                }
                LightActionButton {
                    title: "取消"
                    systemImage: "xmark"
                    onClicked: screen.model.cancelPairing()
                }
            }
        }
    }

    Component {
        id: pairedBranch
        ColumnLayout {
            objectName: "vantor.branch.paired"
            spacing: Style.sectionSpacing
            BoundCard { model: screen.model }
            StatusCard { model: screen.model }
            RowLayout {
                spacing: Style.buttonSpacing
                Layout.fillWidth: true
                LightActionButton {
                    title: "允许新设备绑定"
                    systemImage: "plus"
                    onClicked: screen.model.requestPairing()
                }
                LightActionButton {
                    title: "查看日志"
                    systemImage: "doc.text"
                    onClicked: screen.model.openLogs()
                }
            }
            PermissionHint { model: screen.model }
        }
    }

    Component {
        id: unpairedBranch
        ColumnLayout {
            objectName: "vantor.branch.unpaired"
            spacing: Style.sectionSpacing
            UnboundCard {}
            DarkActionButton {
                objectName: "vantor.allowPairing"
                title: "允许新设备绑定"
                systemImage: "shield.checkered"
                disabled: !screen.model.canAllowPairing
                onClicked: screen.model.requestPairing()
            }
            StatusCard { model: screen.model }
            PermissionHint { model: screen.model }
        }
    }
}
