import QtQuick
import Vantor.Panel

// The mascot in a rounded frame with a faint stroke; the computer symbol when the picture cannot be loaded.
Item {
    id: mascot
    property real size: Style.mascotSize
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
        fallbackColor: Style.primary
    }

    Rectangle {
        anchors.fill: parent
        // The frame's corners follow the mascot's size.
        radius: 0.4 * mascot.size
        color: "transparent"
        border.width: 1
        border.color: Style.mascotStroke
    }
}
