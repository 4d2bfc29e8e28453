import QtQuick
import QtQuick.Layouts
import Vantor.Panel

VantorCard {
    id: card
    readonly property var readiness: ViewModel.readiness

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.cardPadding
        Accessible.role: Accessible.StaticText
        Accessible.name: card.readiness.title + "，" + card.readiness.subtitle

        ReadinessRing {
            objectName: "vantor.readinessRing"
            progress: card.readiness.progress
            countText: card.readiness.countText
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: Style.tightSpacing
            Layout.fillWidth: true
            Text {
                text: card.readiness.title
                textFormat: Text.PlainText
                font.pixelSize: Style.titleSize
                font.weight: Font.DemiBold
                color: Style.primary
                Accessible.ignored: true
            }
            Text {
                text: ViewModel.keepPhrasesTogether(card.readiness.subtitle)
                textFormat: Text.PlainText
                font.pixelSize: Style.bodySize
                color: Style.secondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }
}
