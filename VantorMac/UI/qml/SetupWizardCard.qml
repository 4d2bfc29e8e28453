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
        font.pixelSize: Style.titleSize
        font.weight: Font.DemiBold
        color: Style.primary
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Repeater {
        model: ViewModel.wizardRows
        delegate: Item {
            id: row
            required property var modelData
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight + 2 * Style.wizardRowPadding
            Accessible.role: Accessible.StaticText
            Accessible.name: modelData.detailText.length > 0 ? modelData.title + "，" + modelData.detailText
                                                              : modelData.title

            RowLayout {
                id: line
                anchors.fill: parent
                anchors.topMargin: Style.wizardRowPadding
                anchors.bottomMargin: Style.wizardRowPadding
                spacing: Style.sectionSpacing
                Icon {
                    symbol: row.modelData.icon
                    size: Style.badgeSymbol
                    tint: Style.tint(row.modelData.iconTint)
                    Layout.alignment: Qt.AlignVCenter
                }
                ColumnLayout {
                    spacing: Style.subitemSpacing
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: Style.itemTitleSize
                        font.weight: Font.Medium
                        color: Style.primary
                        Accessible.ignored: true
                    }
                    Text {
                        visible: row.modelData.showsText
                        text: ViewModel.keepPhrasesTogether(row.modelData.detailText)
                        textFormat: Text.PlainText
                        font.pixelSize: Style.footnoteSize
                        color: Style.textTint(row.modelData.detailTint)
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    PanelButton {
                        objectName: "vantor.wizardAction"
                        focusRadius: Style.smallRadius
                        visible: row.modelData.showsAction
                        Layout.alignment: Qt.AlignLeft
                        implicitWidth: detailLabel.implicitWidth
                        implicitHeight: detailLabel.implicitHeight
                        accessibleRole: row.modelData.isLink ? Accessible.Link : Accessible.Button
                        Accessible.name: row.modelData.detailText
                        onClicked: {
                            if (row.modelData.isLink)
                                Presenter.openUrl(row.modelData.url, card.model)
                            else
                                card.model.openTerminalLogin(row.modelData.loginCommand)
                        }
                        background: Item {}
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        contentItem: Text {
                            id: detailLabel
                            text: row.modelData.detailText
                            textFormat: Text.PlainText
                            font.pixelSize: Style.footnoteSize
                            // Clickable words look like a link.
                            font.underline: true
                            color: Style.linkText
                        }
                    }
                }
            }
        }
    }
}
