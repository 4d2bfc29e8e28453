import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One permission: symbol, title, what it is for, its parts, and the one action that fits its state.
Item {
    id: row
    property QtObject model
    property var item: ({})

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 14
    Accessible.role: Accessible.StaticText
    Accessible.name: (item.title || "") + "，" + (item.detail || "")

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.topMargin: 7
        anchors.bottomMargin: 7
        spacing: 10
        Item {
            implicitWidth: 20
            implicitHeight: 16
            Layout.alignment: Qt.AlignTop
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: row.item.icon || ""
                size: 16
                tint: Presenter.tint("secondary")
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Text {
                text: row.item.title || ""
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Presenter.tint("primary")
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                text: row.item.detail || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Presenter.tint("secondary")
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            ColumnLayout {
                visible: (row.item.subitems || []).length > 0
                spacing: 1
                Layout.topMargin: 2
                Repeater {
                    model: row.item.subitems || []
                    delegate: RowLayout {
                        required property var modelData
                        spacing: 4
                        Rectangle {
                            implicitWidth: 4
                            implicitHeight: 4
                            radius: 2
                            color: Presenter.tint(modelData.tint)
                        }
                        Text {
                            text: modelData.text
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: Presenter.tint("secondary")
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
        Item { implicitWidth: 8 }
        RowLayout {
            visible: row.item.actionKind === "granted"
            spacing: 3
            Layout.alignment: Qt.AlignTop
            Icon { symbol: "checkmark.circle"; size: 11; tint: Presenter.tint("green") }
            Text {
                text: row.item.actionText || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Presenter.tint("green")
            }
        }
        CapsuleButton {
            objectName: "vantor.permissionAction." + (row.item.id || "")
            visible: row.item.actionKind !== "granted"
            Layout.alignment: Qt.AlignTop
            text: row.item.actionText || ""
            dark: !!row.item.actionDark
            onClicked: {
                if (row.item.actionKind === "requestAuthorization")
                    row.model.requestAutomationAuthorization()
                else
                    Presenter.openSettings(row.item.settingsURL, row.model)
            }
        }
    }
}
