// vantor-mascot-gen <out.webp>: draws the Vantor mascot, a small round helper with a prompt on its belly.

#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// Paints back to front: white of the eye, dark pupil, then two white glints. `lookX` moves the
// pupil and both glints together, so the gaze shifts without the eye itself moving. The pupil is
// 19 wide in a white of 34 (half widths), so a `lookX` beyond about 14 to either side would push
// it over the rim; the face uses 4. It leaves the painter with no pen and a white brush.
void drawEye(QPainter& p, QPointF centre, qreal lookX) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(centre, 34, 40);
    p.setBrush(QColor(0x1d, 0x1b, 0x3a));
    p.drawEllipse(centre + QPointF(lookX, 6), 19, 23);
    p.setBrush(Qt::white);
    p.drawEllipse(centre + QPointF(lookX + 7, -3), 7, 7);
    p.drawEllipse(centre + QPointF(lookX - 6, 14), 3.5, 3.5);
}

QImage drawMascot(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // QImage allocates its pixels uninitialised, so they are cleared before anything is blended
    // onto them.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below lie on a 512 by 512 grid and this maps them to the asked size: at 256
    // the factor is 0.5 and the antenna's 9 wide pen comes out 4.5 pixels wide. The divisor has to
    // be a floating-point number, as 256 / 512 in integers is 0.
    p.scale(size / 512.0, size / 512.0);

    // Sky.
    QLinearGradient sky(0, 0, 0, 512);
    sky.setColorAt(0, QColor(0xe6, 0xf4, 0xff));
    sky.setColorAt(1, QColor(0xc9, 0xe9, 0xdf));
    p.fillRect(QRectF(0, 0, 512, 512), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 150));
    p.drawEllipse(QPointF(92, 118), 46, 22);
    p.drawEllipse(QPointF(128, 104), 34, 24);
    p.drawEllipse(QPointF(420, 86), 30, 14);

    // Ground shadow.
    QRadialGradient shadow(QPointF(256, 452), 150);
    shadow.setColorAt(0, QColor(20, 40, 60, 70));
    shadow.setColorAt(1, QColor(20, 40, 60, 0));
    // The gradient reaches full transparency at 150, inside the ellipse's half width of 170, so
    // the shadow has no visible edge at its left and right ends.
    p.setBrush(shadow);
    p.drawEllipse(QPointF(256, 452), 170, 30);

    // Antenna.
    p.setPen(QPen(QColor(0x3b, 0x3f, 0xa8), 9, Qt::SolidLine, Qt::RoundCap));
    QPainterPath stalk;
    stalk.moveTo(256, 152);
    stalk.cubicTo(252, 120, 276, 104, 286, 80);
    // The shadow brush is still set, but its gradient is transparent this far up, so only the
    // stroke shows. The stalk starts at y 152, just below the body's top at 148, and the body
    // painted later covers the joint.
    p.drawPath(stalk);
    p.setPen(Qt::NoPen);
    // Centred a little up and left of the bulb itself, so the light spot sits off the middle.
    QRadialGradient bulb(QPointF(282, 70), 26);
    bulb.setColorAt(0, QColor(0xff, 0xf3, 0xa6));
    bulb.setColorAt(1, QColor(0xff, 0xb8, 0x2e));
    p.setBrush(bulb);
    p.drawEllipse(QPointF(288, 72), 20, 20);

    // Body: a soft rounded blob.
    QPainterPath body;
    // Four curves run clockwise from the top back to the same point. Their points mirror each
    // other about x = 256 (420 and 92, 372 and 140), so a change on one side needs its counterpart
    // on the other.
    body.moveTo(256, 148);
    body.cubicTo(372, 148, 420, 236, 420, 320);
    body.cubicTo(420, 404, 350, 444, 256, 444);
    body.cubicTo(162, 444, 92, 404, 92, 320);
    body.cubicTo(92, 236, 140, 148, 256, 148);
    QLinearGradient fur(QPointF(150, 150), QPointF(380, 440));
    fur.setColorAt(0, QColor(0x6d, 0x73, 0xff));
    fur.setColorAt(1, QColor(0x45, 0x3c, 0xc9));
    p.setBrush(fur);
    p.drawPath(body);

    // Highlight on the crown.
    p.setBrush(QColor(255, 255, 255, 46));
    p.drawEllipse(QPointF(206, 200), 60, 26);

    // Belly with a prompt.
    p.setBrush(QColor(0xf4, 0xf2, 0xff));
    p.drawRoundedRect(QRectF(186, 330, 140, 80), 30, 30);
    p.setPen(QPen(QColor(0x45, 0x3c, 0xc9), 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(218, 352), QPointF(240, 370), QPointF(218, 388)}));
    p.drawLine(QPointF(256, 388), QPointF(292, 388));
    p.setPen(Qt::NoPen);

    // Face.
    drawEye(p, QPointF(208, 262), 4);
    drawEye(p, QPointF(304, 262), 4);
    p.setBrush(QColor(0xff, 0x8f, 0xb1, 140));
    p.drawEllipse(QPointF(168, 308), 20, 12);
    p.drawEllipse(QPointF(344, 308), 20, 12);
    p.setPen(QPen(QColor(0x1d, 0x1b, 0x3a), 7, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock: from 200 degrees
    // over 140 to 340, which is the lower part of the oval, a smile.
    p.drawArc(QRectF(236, 288, 40, 26), 200 * 16, 140 * 16);

    // Little arms.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4f, 0x48, 0xd6));
    p.drawEllipse(QPointF(100, 352), 22, 34);
    p.drawEllipse(QPointF(412, 352), 22, 34);
    return image;
}

} // namespace

int main(int argc, char* argv[]) {
    // The platform is read when the application object is built, so the default must be set before
    // that; a value given by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    // Checked after the application is built, because QGuiApplication takes the options it knows
    // itself, such as -platform, out of argc and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vantor-mascot-gen <out.webp>\n");
        return 2;
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[1]), "webp");
    writer.setQuality(90);
    // The WebP format comes from a Qt image plugin; where that is not installed the write fails
    // here and the exit code is 1, against 2 for wrong usage.
    if (!writer.write(drawMascot(256))) {
        std::fprintf(stderr, "could not write: %s\n", qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
