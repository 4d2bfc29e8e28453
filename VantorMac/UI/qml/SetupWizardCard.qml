import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The five components with what to do about each one that is not ready.
VantorCard {
    id: card
    property QtObject model

    Text {
        Layout.fillWidth: true
        text: "开始前还差一步"
        textFormat: Text.PlainText
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: Presenter.tint("primary")
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Repeater {
        model: Presenter.wizardRows(card.model.dependencies)
        delegate: Item {
            id: row
            required property var modelData
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight + 10
            Accessible.role: Accessible.StaticText
            Accessible.name: modelData.detailText.length > 0 ? modelData.title + "，" + modelData.detailText
                                                              : modelData.title

            RowLayout {
                id: line
                anchors.fill: parent
                anchors.topMargin: 5
                anchors.bottomMargin: 5
                spacing: 12
                Icon {
                    symbol: row.modelData.icon
                    size: 20
                    tint: Presenter.tint(row.modelData.iconTint)
                    Layout.alignment: Qt.AlignVCenter
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: Presenter.tint("primary")
                        Accessible.ignored: true
                    }
                    Text {
                        visible: row.modelData.detailKind === "text"
                        text: row.modelData.detailText
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        color: Presenter.tint(row.modelData.detailTint)
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    AbstractButton {
                        visible: row.modelData.detailKind === "link" || row.modelData.detailKind === "login"
                        Layout.alignment: Qt.AlignLeft
                        hoverEnabled: true
                        implicitWidth: detailLabel.implicitWidth
                        implicitHeight: detailLabel.implicitHeight
                        Accessible.role: row.modelData.detailKind === "link" ? Accessible.Link : Accessible.Button
                        Accessible.name: row.modelData.detailText
                        onClicked: {
                            if (row.modelData.detailKind === "link")
                                Presenter.openUrl(row.modelData.url)
                            else
                                card.model.openTerminalLogin(row.modelData.loginCommand)
                        }
                        background: Item {}
                        contentItem: Text {
                            id: detailLabel
                            text: row.modelData.detailText
                            textFormat: Text.PlainText
                            font.pixelSize: 11
                            font.underline: row.modelData.detailKind === "link" && parent && parent.hovered
                            color: Presenter.tint("orange")
                        }
                    }
                }
            }
        }
    }
}
