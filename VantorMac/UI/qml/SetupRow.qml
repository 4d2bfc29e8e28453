import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One component of the environment check: symbol, name, state text and a status mark.
Item {
    id: row
    property var entry: ({})

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 14
    Accessible.role: Accessible.StaticText
    Accessible.name: (entry.title || "") + "，" + (entry.detail || "")

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.topMargin: 7
        anchors.bottomMargin: 7
        spacing: 10
        Item {
            implicitWidth: 18
            implicitHeight: 16
            Icon {
                anchors.centerIn: parent
                symbol: row.entry.symbol || ""
                size: 15
                tint: Presenter.tint("secondary")
            }
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Text {
                text: row.entry.title || ""
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Presenter.tint("primary")
                Accessible.ignored: true
            }
            Text {
                text: row.entry.detail || ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Presenter.tint(row.entry.tint || "secondary")
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
        Icon {
            symbol: row.entry.mark || ""
            size: 15
            tint: Presenter.tint(row.entry.markTint || "secondary")
        }
    }
}
