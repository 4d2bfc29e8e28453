import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The paired phone: badge, title, account fingerprint and how long it has been bound.
VantorCard {
    id: card
    readonly property string subtitle: ViewModel.boundSubtitle

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.sectionSpacing
        Accessible.role: Accessible.StaticText
        Accessible.name: "已绑定的 iPhone，" + card.subtitle

        Rectangle {
            implicitWidth: Style.mascotSize
            implicitHeight: Style.mascotSize
            radius: Style.badgeRadius
            color: Style.dark
            Accessible.ignored: true
            Icon {
                anchors.centerIn: parent
                symbol: "iphone"
                size: Style.badgeSymbol
                tint: Style.inverseText
            }
        }
        ColumnLayout {
            spacing: Style.textSpacing
            Layout.fillWidth: true
            Text {
                text: "已绑定的 iPhone"
                textFormat: Text.PlainText
                font.pixelSize: Style.titleSize
                font.weight: Font.DemiBold
                color: Style.primary
                Accessible.ignored: true
            }
            Text {
                text: card.subtitle
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.secondary
                Layout.fillWidth: true
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }
}
