import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Permission pre-authorisation: readiness, the required and the optional permissions, each with its action.
ColumnLayout {
    id: screen
    readonly property var requiredRows: ViewModel.requiredPermissionRows
    readonly property var optionalRows: ViewModel.optionalPermissionRows

    objectName: "vantor.permissionsScreen"
    spacing: Style.sectionSpacing

    // The snapshot follows what the user changed: on appearing and whenever the user comes back. A page
    // drawn only to prepare the screen (not enabled) asks for nothing.
    Component.onCompleted: if (enabled) Presenter.perform(Logic.Action.refreshPermissions)
    Connections {
        target: Presenter
        function onBecameActive() {
            if (screen.enabled)
                Presenter.perform(Logic.Action.refreshPermissions)
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.sectionSpacing
        BackButton {
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            spacing: Style.tightSpacing
            Layout.fillWidth: true
            Text {
                text: "权限预授权"
                textFormat: Text.PlainText
                font.pixelSize: Style.headingSize
                font.weight: Font.DemiBold
                color: Style.primary
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                readonly property string subtitle: "出门前一次授权好，远程干活时 Mac 不会再弹窗卡住。"
                text: ViewModel.keepPhrasesTogether(subtitle)
                Accessible.name: subtitle
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    ReadinessCard {}

    SectionLabel { text: "必需"; visible: screen.requiredRows.count > 0 }
    PermissionSection { rows: screen.requiredRows; visible: screen.requiredRows.count > 0 }
    SectionLabel { text: "可选"; visible: screen.optionalRows.count > 0 }
    PermissionSection { rows: screen.optionalRows; visible: screen.optionalRows.count > 0 }

    RowLayout {
        objectName: "vantor.permissionsNote"
        Layout.fillWidth: true
        spacing: Style.lightButtonIconSpacing
        Icon {
            symbol: "info.circle"
            size: Style.smallSymbol
            tint: Style.secondary
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            readonly property string note: "点“去授权”会直接为 Vantor 开启这一项，完成后会自动重新检测。"
            text: ViewModel.keepPhrasesTogether(note)
            Accessible.name: note
            textFormat: Text.PlainText
            font.pixelSize: Style.captionSize
            color: Style.secondary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
