import QtQuick
import QtQuick.Layouts
import Vantor.Panel

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Presenter.tint("primary", 0.1)
    Accessible.ignored: true
}
