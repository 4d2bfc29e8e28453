import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One line of the status card: symbol, label, and a tinted value; read as one statement.
Item {
    id: row
    property string symbol
    property string label
    property string value
    // A PanelLogic::Tint value, coloured by the style; none: secondary.
    property var tint

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 2 * Style.rowPadding
    Accessible.role: Accessible.StaticText
    Accessible.name: label + "，" + value

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.topMargin: Style.rowPadding
        anchors.bottomMargin: Style.rowPadding
        spacing: Style.rowSpacing
        Item {
            implicitWidth: Style.rowSymbolWidth
            implicitHeight: Style.rowSymbolHeight
            Icon {
                anchors.centerIn: parent
                symbol: row.symbol
                size: Style.rowSymbol
                tint: Style.secondary
            }
        }
        Text {
            text: row.label
            textFormat: Text.PlainText
            font.pixelSize: Style.labelSize
            color: Style.primary
            Accessible.ignored: true
        }
        Item { Layout.fillWidth: true }
        Text {
            text: row.value
            textFormat: Text.PlainText
            font.pixelSize: Style.bodySize
            color: Style.textTint(row.tint)
            Accessible.ignored: true
        }
    }
}
