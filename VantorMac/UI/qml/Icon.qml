import QtQuick
import QtQuick.Window
import Vantor.Panel

// A symbol from the panel's icon table, drawn in one colour. Decorative: hidden from accessibility.
Item {
    id: icon
    property string symbol
    property color tint: Style.primary
    property real size: Style.buttonSymbol

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Image {
        anchors.fill: parent
        // Drawn at device pixels so that it stays sharp on scaled screens.
        sourceSize: Qt.size(Math.ceil(icon.size * Screen.devicePixelRatio),
                            Math.ceil(icon.size * Screen.devicePixelRatio))
        source: icon.symbol.length > 0 ? "image://vantoricon/" + icon.symbol + "?" + icon.tint : ""
        fillMode: Image.PreserveAspectFit
        // Drawn afresh for each icon: a cached one outlives its screen, and the cache's clean-up then wakes
        // the idle app every half minute until it has let go of them all.
        cache: false
        Accessible.ignored: true
    }
}
