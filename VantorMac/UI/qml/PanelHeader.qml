import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Mascot, product name, status dot and line, and a spinner while the model is busy.
RowLayout {
    id: header
    readonly property string statusLine: ViewModel.headerStatusLine

    objectName: "vantor.header"
    spacing: Style.rowSpacing

    MascotView { size: Style.mascotSize }
    ColumnLayout {
        spacing: Style.textSpacing
        Layout.fillWidth: true
        Text {
            text: "Vantor"
            textFormat: Text.PlainText
            font.pixelSize: Style.titleSize
            font.weight: Font.DemiBold
            color: Style.primary
        }
        RowLayout {
            spacing: Style.iconTextSpacing
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: header.statusLine
            Rectangle {
                objectName: "vantor.statusDot"
                implicitWidth: Style.statusDotSize
                implicitHeight: Style.statusDotSize
                radius: Style.statusDotSize / 2
                color: Style.tint(ViewModel.statusColor)
                Accessible.ignored: true
            }
            Text {
                objectName: "vantor.statusLine"
                text: header.statusLine
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.secondary
                elide: Text.ElideRight
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }
    Spinner {
        objectName: "vantor.busy"
        visible: ViewModel.busy
        running: visible
        Layout.alignment: Qt.AlignVCenter
        Accessible.name: "处理中"
    }
}
