import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The five components with what to do about each one that is not ready.
VantorCard {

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
            required property int index
            required property string title
            required property string icon
            required property int iconTint
            required property string detailText
            required property int detailTint
            required property bool showsText
            required property bool isLink
            required property int action
            Layout.fillWidth: true
            implicitHeight: line.implicitHeight + 2 * Style.wizardRowPadding
            Accessible.role: Accessible.StaticText
            Accessible.name: detailText.length > 0 ? title + "，" + detailText : title

            RowLayout {
                id: line
                anchors.fill: parent
                anchors.topMargin: Style.wizardRowPadding
                anchors.bottomMargin: Style.wizardRowPadding
                spacing: Style.sectionSpacing
                Icon {
                    symbol: row.icon
                    size: Style.badgeSymbol
                    tint: Style.tint(row.iconTint)
                    Layout.alignment: Qt.AlignVCenter
                }
                ColumnLayout {
                    spacing: Style.subitemSpacing
                    Layout.fillWidth: true
                    Text {
                        Layout.fillWidth: true
                        text: row.title
                        textFormat: Text.PlainText
                        font.pixelSize: Style.itemTitleSize
                        font.weight: Font.Medium
                        color: Style.primary
                        Accessible.ignored: true
                    }
                    Text {
                        visible: row.showsText
                        text: ViewModel.keepPhrasesTogether(row.detailText)
                        textFormat: Text.PlainText
                        font.pixelSize: Style.footnoteSize
                        color: Style.textTint(row.detailTint)
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    PanelButton {
                        objectName: "vantor.wizardAction." + row.index
                        focusRadius: Style.smallRadius
                        visible: row.action !== Logic.Action.none
                        Layout.alignment: Qt.AlignLeft
                        implicitWidth: detailLabel.implicitWidth
                        implicitHeight: detailLabel.implicitHeight
                        accessibleRole: row.isLink ? Accessible.Link : Accessible.Button
                        Accessible.name: row.detailText
                        panelAction: row.action
                        background: Item {}
                        HoverHandler { cursorShape: Qt.PointingHandCursor }
                        contentItem: Text {
                            id: detailLabel
                            text: row.detailText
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
