import QtQuick
import Vantor.Panel

// The mascot in a rounded frame with a faint stroke; the computer symbol when the picture cannot be loaded.
Item {
    id: mascot
    property real size: 40
    property alias source: picture.source
    readonly property bool showsFallback: picture.showsFallback

    objectName: "vantor.mascot"
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    MascotImage {
        id: picture
        anchors.fill: parent
        source: ":/vantor/Mascot.webp"
        fallbackColor: Presenter.tint("primary")
    }

    Rectangle {
        anchors.fill: parent
        radius: 0.4 * mascot.size
        color: "transparent"
        border.width: 1
        border.color: Presenter.tint("primary", 0.08)
    }
}
