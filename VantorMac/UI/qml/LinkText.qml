import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// A centred link; its action opens its address in the default browser.
PanelButton {
    id: link
    focusRadius: Style.smallRadius

    Layout.fillWidth: true
    implicitHeight: label.implicitHeight
    accessibleRole: Accessible.Link
    Accessible.name: text
    background: Item {}
    HoverHandler { cursorShape: Qt.PointingHandCursor }
    contentItem: Text {
        id: label
        text: link.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Style.footnoteSize
        font.underline: true
        color: Style.linkText
    }
}
