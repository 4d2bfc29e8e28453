import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// A centred link that opens its address in the default browser.
PanelButton {
    id: link
    focusRadius: Style.smallRadius
    property string url

    Layout.fillWidth: true
    implicitHeight: label.implicitHeight
    accessibleRole: Accessible.Link
    Accessible.name: text
    property QtObject model
    onClicked: Presenter.openUrl(url, model)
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
