import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The model's error message, verbatim, with a button that clears it.
Rectangle {
    id: banner
    property string message
    // Its button scrolls it into view whole, the second line of a long message included (Panel.qml).
    readonly property bool showsWhole: true

    objectName: "vantor.errorBanner"
    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 2 * Style.bannerPadding
    radius: Style.bannerRadius
    color: Style.errorBannerFill
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.margins: Style.bannerPadding
        spacing: Style.cardSpacing
        Icon {
            symbol: "exclamationmark.triangle.fill"
            size: Style.buttonSymbol
            tint: Style.orange
            Layout.alignment: Qt.AlignTop
        }
        Text {
            objectName: "vantor.errorText"
            text: banner.message
            textFormat: Text.PlainText
            font.pixelSize: Style.footnoteSize
            color: Style.primary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Accessible.ignored: true
        }
        PanelButton {
            objectName: "vantor.errorClose"
            text: "关闭"
            focusRadius: Style.smallRadius
            Layout.alignment: Qt.AlignTop
            implicitWidth: closeLabel.implicitWidth
            implicitHeight: closeLabel.implicitHeight
            Accessible.name: text
            panelAction: Logic.Action.clearError
            background: Item {}
            contentItem: Text {
                id: closeLabel
                text: "关闭"
                textFormat: Text.PlainText
                font.pixelSize: Style.captionSize
                color: Style.primary
            }
        }
    }
}
