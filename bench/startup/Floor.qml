import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    implicitWidth: 360
    implicitHeight: column.implicitHeight + 32

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Label {
            text: "电脑已准备好远程控制"
            font.pixelSize: 15
        }
        Button {
            text: "退出"
        }
    }
}
