import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One component of the environment check: symbol, name, state text and a status mark.
Item {
    id: row
    property var entry: ({})

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 2 * Style.rowPadding
    Accessible.role: Accessible.StaticText
    Accessible.name: (entry.title || "") + "，" + (entry.detail || "")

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
                symbol: row.entry.symbol || ""
                size: Style.rowSymbol
                tint: Style.secondary
            }
        }
        ColumnLayout {
            spacing: Style.subitemSpacing
            Layout.fillWidth: true
            Text {
                text: row.entry.title || ""
                textFormat: Text.PlainText
                font.pixelSize: Style.labelSize
                font.weight: Font.Medium
                color: Style.primary
                Accessible.ignored: true
            }
            Text {
                text: ViewModel.keepPhrasesTogether(row.entry.detail || "")
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.textTint(row.entry.tint)
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
        Icon {
            symbol: row.entry.mark || ""
            size: Style.rowSymbol
            tint: Style.tint(row.entry.markTint)
        }
    }
}
