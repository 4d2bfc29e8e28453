#include "VantorMac/Pairing/QRCodeGenerator.h"

#include <qrencode.h>

#include <memory>

namespace VantorMac {

namespace {
constexpr int quietZone = 1;
}

QImage QRCodeGenerator::image(const QString& text, int size) {
    if (size <= 0)
        return {};
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return {};

    const int modules = code->width + 2 * quietZone;
    QImage image(size, size, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    image.fill(Qt::white);
    // Whole-pixel modules, centred; the pixels left over widen the white border. When the image is smaller
    // than one pixel per module, each pixel takes the module it falls in.
    const int moduleSize = size / modules;
    const int drawn = moduleSize > 0 ? moduleSize * modules : size;
    const int offset = (size - drawn) / 2;
    const QRgb black = qRgb(0, 0, 0);
    for (int y = 0; y < drawn; ++y) {
        const int my = (moduleSize > 0 ? y / moduleSize : y * modules / size) - quietZone;
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y + offset));
        for (int x = 0; x < drawn; ++x) {
            const int mx = (moduleSize > 0 ? x / moduleSize : x * modules / size) - quietZone;
            if (mx < 0 || my < 0 || mx >= code->width || my >= code->width)
                continue;
            if (code->data[my * code->width + mx] & 1)
                line[x + offset] = black;
        }
    }
    return image;
}

} // namespace VantorMac
