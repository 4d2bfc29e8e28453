/*
 * Renders QR images at several sizes and compares them pixel by pixel with the module matrix that
 * libqrencode gives for the same bytes. Both tests work out module size and offset on their own
 * from the image size, with one quiet module on each side, so the layout rule is checked as well
 * as the content. The second test also covers the inputs that must give a null image and the size
 * too small for whole-pixel modules.
 */
#include "VantorMac/Pairing/QRCodeGenerator.h"

#include <gtest/gtest.h>

#include <qrencode.h>

#include <memory>

using namespace VantorMac;

namespace {

// The module matrix the image must show, from libqrencode directly.
std::vector<std::vector<bool>> modulesOf(const QByteArray& bytes) {
    // The length is passed explicitly and version 0 lets the library pick the smallest symbol that
    // fits. The error correction level must match the generator's, or the two matrices differ.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    std::vector<std::vector<bool>> rows(size_t(code->width), std::vector<bool>(size_t(code->width)));
    // Rows are stored one after another, one byte per module. Bit 0 is the colour, 1 for dark; the
    // other bits describe the module's role and must be masked off.
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            rows[size_t(y)][size_t(x)] = code->data[y * code->width + x] & 1;
    return rows;
}

} // namespace

TEST(QRCodeGenerator, SquareImageOfWholePixelModules) {
    const QString url = QStringLiteral("kivo://terminal?") + QString(43, QLatin1Char('A'));
    for (int size : {240, 100, 57}) {
        SCOPED_TRACE(size);
        const QImage image = QRCodeGenerator::image(url, size);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), size);
        EXPECT_EQ(image.height(), size);

        // Every module is one flat block of whole pixels in the right colour: no smoothing, nothing lost.
        const auto modules = modulesOf(url.toUtf8());
        const int count = int(modules.size()) + 2; // with the quiet zone
        // Integer division leaves spare pixels, which are split around the symbol. The 59-byte URL
        // needs 33 modules at level M, so count is 35: size 240 gives 6-pixel modules and offset
        // (240 - 210) / 2 + 6 = 21, and size 57 gives 1-pixel modules and offset 12.
        const int moduleSize = size / count;
        ASSERT_GE(moduleSize, 1);
        const int offset = (size - moduleSize * count) / 2 + moduleSize;
        for (int my = 0; my < int(modules.size()); ++my) {
            for (int mx = 0; mx < int(modules.size()); ++mx) {
                const QRgb expected = modules[size_t(my)][size_t(mx)] ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
                for (int py = 0; py < moduleSize; ++py)
                    for (int px = 0; px < moduleSize; ++px)
                        ASSERT_EQ(image.pixel(offset + mx * moduleSize + px, offset + my * moduleSize + py),
                                  expected)
                            << "module " << mx << "," << my;
            }
        }
        // The quiet zone is white.
        for (int p = 0; p < offset; ++p)
            ASSERT_EQ(image.pixel(p, p), qRgb(255, 255, 255));
    }
}

TEST(QRCodeGenerator, EncodesUtf8AndGivesNoImageWhenItCannot) {
    // A non-ASCII text is encoded as its UTF-8 bytes.
    const QString text = QStringLiteral("配对 kivo");
    const QImage image = QRCodeGenerator::image(text, 200);
    ASSERT_FALSE(image.isNull());
    const auto modules = modulesOf(text.toUtf8());
    const int moduleSize = 200 / int(modules.size() + 2);
    const int offset = (200 - moduleSize * int(modules.size() + 2)) / 2 + moduleSize;
    // One pixel per module is enough here, since the first test covers whole blocks.
    for (size_t y = 0; y < modules.size(); ++y)
        for (size_t x = 0; x < modules.size(); ++x)
            ASSERT_EQ(image.pixel(offset + int(x) * moduleSize, offset + int(y) * moduleSize) ==
                          qRgb(0, 0, 0),
                      bool(modules[y][x]));

    EXPECT_TRUE(QRCodeGenerator::image(QStringLiteral("x"), 0).isNull());
    EXPECT_TRUE(QRCodeGenerator::image(QStringLiteral("x"), -5).isNull());
    EXPECT_TRUE(QRCodeGenerator::image(QString(), 240).isNull());
    EXPECT_TRUE(QRCodeGenerator::image(QString(8000, QLatin1Char('x')), 240).isNull())
        << "too long for any QR version";
    // Smaller than one pixel per module still gives the asked size.
    EXPECT_EQ(QRCodeGenerator::image(QStringLiteral("kivo"), 10).size(), QSize(10, 10));
}
