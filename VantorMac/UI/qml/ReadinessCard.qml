import QtQuick
import QtQuick.Layouts
import Vantor.Panel

VantorCard {
    id: card
    property QtObject model
    readonly property var readiness: Presenter.readiness(model.permissions)

    RowLayout {
        Layout.fillWidth: true
        spacing: 14
        Accessible.role: Accessible.StaticText
        Accessible.name: card.readiness.title + "，" + card.readiness.subtitle

        ReadinessRing {
            objectName: "vantor.readinessRing"
            progress: card.readiness.progress
            countText: card.readiness.countText
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Text {
                text: card.readiness.title
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Presenter.tint("primary")
                Accessible.ignored: true
            }
            Text {
                text: card.readiness.subtitle
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Presenter.tint("secondary")
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }
}
