import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The paired phone: badge, title, account fingerprint and how long it has been bound.
VantorCard {
    id: card
    property QtObject model
    readonly property string subtitle: Presenter.boundSubtitle(model.accountFingerprintDisplay, model.boundDaysText)

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Accessible.role: Accessible.StaticText
        Accessible.name: "已绑定的 iPhone，" + card.subtitle

        Rectangle {
            implicitWidth: 40
            implicitHeight: 40
            radius: 11
            color: "black"
            Accessible.ignored: true
            Icon {
                anchors.centerIn: parent
                symbol: "iphone"
                size: 20
                tint: "white"
            }
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                text: "已绑定的 iPhone"
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Presenter.tint("primary")
                Accessible.ignored: true
            }
            Text {
                text: card.subtitle
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Presenter.tint("secondary")
                Layout.fillWidth: true
                elide: Text.ElideRight
                Accessible.ignored: true
            }
        }
    }
}
