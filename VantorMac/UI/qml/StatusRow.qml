import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One line of the status card: symbol, label, and a tinted value; read as one statement.
Item {
    id: row
    property string symbol
    property string label
    property string value
    property string tint: "secondary"

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 14
    Accessible.role: Accessible.StaticText
    Accessible.name: label + "，" + value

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
                symbol: row.symbol
                size: 15
                tint: Presenter.tint("secondary")
            }
        }
        Text {
            text: row.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Presenter.tint("primary")
            Accessible.ignored: true
        }
        Item { Layout.fillWidth: true }
        Text {
            text: row.value
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Presenter.tint(row.tint)
            Accessible.ignored: true
        }
    }
}
