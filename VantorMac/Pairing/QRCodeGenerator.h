#pragma once

#include <QImage>
#include <QString>

namespace VantorMac {

// QR codes for the pairing URL.
struct QRCodeGenerator {
    QRCodeGenerator() = delete;

    // The QR code (error correction level M) of the text's UTF-8 bytes as a `size` x `size` image: black
    // modules on white with a one-module quiet zone, each module a block of whole pixels (no smoothing). A
    // null image when the text cannot be encoded or the size is not positive.
    static QImage image(const QString& text, int size);
};

} // namespace VantorMac
