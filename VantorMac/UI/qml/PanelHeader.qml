import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Mascot, product name, status dot and line, and a spinner while the model is busy.
RowLayout {
    id: header
    property QtObject model
    readonly property string statusLine: Presenter.headerStatusLine(model.statusMessage, model.statusTitle)

    objectName: "vantor.header"
    spacing: 10

    MascotView { size: 40 }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text {
            text: "Vantor"
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: Presenter.tint("primary")
        }
        RowLayout {
            spacing: 5
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: header.statusLine
            Rectangle {
                objectName: "vantor.statusDot"
                implicitWidth: 6
                implicitHeight: 6
                radius: 3
                color: Presenter.tint(Presenter.statusColor(header.model.isPairing, header.model.needsSetup,
                                                            header.model.credentialsExist,
                                                            header.model.daemonState))
                Accessible.ignored: true
            }
            Text {
                objectName: "vantor.statusLine"
                text: header.statusLine
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: Presenter.tint("secondary")
                elide: Text.ElideRight
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }
    BusyIndicator {
        visible: header.model.isWorking
        running: visible
        implicitWidth: 18
        implicitHeight: 18
        Accessible.name: "处理中"
    }
}
