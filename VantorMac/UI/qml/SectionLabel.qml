import QtQuick
import QtQuick.Layouts
import Vantor.Panel

Text {
    Layout.fillWidth: true
    textFormat: Text.PlainText
    font.pixelSize: 12
    font.weight: Font.Medium
    color: Presenter.tint("secondary")
}
