import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The panel's busy indicator: a faint ring with a turning arc, as large as the style says. Without motion
// the arc stands still and still reads as "busy".
BusyIndicator {
    id: spinner
    property int size: Style.spinnerSize

    implicitWidth: size
    implicitHeight: size
    padding: 0

    contentItem: Item {
        implicitWidth: spinner.size
        implicitHeight: spinner.size
        Canvas {
            id: arc
            anchors.fill: parent
            property color arcColor: Style.secondary
            property color trackColor: Style.spinnerTrack
            onArcColorChanged: requestPaint()
            onTrackColorChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const line = Style.spinnerLine
                const r = (Math.min(width, height) - line) / 2
                ctx.lineWidth = line
                ctx.strokeStyle = trackColor
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
                ctx.stroke()
                ctx.lineCap = "round"
                ctx.strokeStyle = arcColor
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, r, -Math.PI / 2, 0)
                ctx.stroke()
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: Style.spinnerPeriod
                loops: Animation.Infinite
                running: spinner.running && spinner.visible && !Presenter.reduceMotion
            }
        }
    }
}
