import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One component of the environment check: symbol, name, state text and a status mark.
Item {
    id: row
    property string symbol
    property string title
    property string detail
    property int tint
    property string mark
    property int markTint

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 2 * Style.rowPadding
    Accessible.role: Accessible.StaticText
    Accessible.name: title + "，" + detail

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
        ColumnLayout {
            spacing: Style.subitemSpacing
            Layout.fillWidth: true
            Text {
                text: row.title
                textFormat: Text.PlainText
                font.pixelSize: Style.labelSize
                font.weight: Font.Medium
                color: Style.primary
                Accessible.ignored: true
            }
            Text {
                text: ViewModel.keepPhrasesTogether(row.detail)
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.textTint(row.tint)
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
        Icon {
            symbol: row.mark
            size: Style.rowSymbol
            tint: Style.tint(row.markTint)
        }
    }
}
