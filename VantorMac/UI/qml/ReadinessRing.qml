import QtQuick
import Vantor.Panel

// Track, green progress arc from the top clockwise, and the count in the middle.
Item {
    id: ring
    property real progress: 0
    property string countText

    implicitWidth: Style.readinessRingSize
    implicitHeight: Style.readinessRingSize

    Canvas {
        id: canvas
        anchors.fill: parent
        property real progress: ring.progress
        property color arcColor: Style.green
        property color trackColor: Style.ringTrack
        onProgressChanged: requestPaint()
        onArcColorChanged: requestPaint()
        onTrackColorChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const lineWidth = Style.readinessRingLine
            const r = (Math.min(width, height) - lineWidth) / 2
            const cx = width / 2
            const cy = height / 2
            ctx.lineWidth = lineWidth
            ctx.lineCap = "butt"
            ctx.strokeStyle = trackColor
            ctx.beginPath()
            ctx.arc(cx, cy, r, 0, 2 * Math.PI)
            ctx.stroke()
            if (progress > 0) {
                ctx.lineCap = "round"
                ctx.strokeStyle = arcColor
                ctx.beginPath()
                ctx.arc(cx, cy, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * Math.min(progress, 1))
                ctx.stroke()
            }
        }
    }
    Text {
        anchors.centerIn: parent
        text: ring.countText
        textFormat: Text.PlainText
        font.pixelSize: Style.labelSize
        font.bold: true
        color: Style.primary
    }
}
