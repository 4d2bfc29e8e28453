import QtQuick
import QtQuick.Layouts
import Vantor.Panel

Text {
    Layout.fillWidth: true
    textFormat: Text.PlainText
    font.pixelSize: Style.bodySize
    font.weight: Font.Medium
    color: Style.secondary
}
