import QtQuick
import Vantor.Panel

// Track, green progress arc from the top clockwise, and the count in the middle.
Item {
    id: ring
    property real progress: 0
    property string countText

    implicitWidth: 62
    implicitHeight: 62

    Canvas {
        id: canvas
        anchors.fill: parent
        property real progress: ring.progress
        property color arcColor: Presenter.tint("green")
        onProgressChanged: requestPaint()
        onArcColorChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const lineWidth = 6
            const r = (Math.min(width, height) - lineWidth) / 2
            const cx = width / 2
            const cy = height / 2
            ctx.lineWidth = lineWidth
            ctx.lineCap = "butt"
            ctx.strokeStyle = Qt.rgba(0, 0, 0, 0.08)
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
        font.pixelSize: 13
        font.bold: true
        color: Presenter.tint("primary")
    }
}
