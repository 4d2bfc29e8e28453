import QtQuick
import QtQuick.Layouts
import Vantor.Panel

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Style.divider
    Accessible.ignored: true
}
