/*
 * Reduces an image of square modules to one pixel per module and draws it enlarged by a whole
 * factor where it fits. Setting an image does the reduction once and keeps the result beside the
 * original. Painting measures the item in device pixels, gets a centred target rectangle for that
 * size and draws the reduced image into it.
 */
#include "VantorMac/UI/CrispImageItem.h"

#include <QPainter>
#include <QQuickWindow>

#include <algorithm>
#include <numeric>

namespace VantorMac {

CrispImageItem::CrispImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setMipmap(false);
    setSmooth(false);
}

void CrispImageItem::setImage(const QImage& image) {
    if (image == m_image) {
        return;
    }
    m_image = image;
    m_modules = moduleImage(image);
    Q_EMIT imageChanged();
    update();
}

QRect CrispImageItem::targetRect(QSize imageSize, QSize frame) {
    if (imageSize.isEmpty() || frame.isEmpty()) {
        return {};
    }
    // The tighter side decides: 29 by 29 modules in a 100 by 120 frame get 3 pixels each, 87 in
    // all, placed at 6, 16.
    const int scale = std::min(frame.width() / imageSize.width(), frame.height() / imageSize.height());
    QSize drawn;
    if (scale >= 1) {
        drawn = imageSize * scale;
    } else {
        // Smaller than one pixel per module: fall back to fitting, still without smoothing.
        drawn = imageSize.scaled(frame, Qt::KeepAspectRatio);
    }
    return QRect(QPoint((frame.width() - drawn.width()) / 2, (frame.height() - drawn.height()) / 2), drawn);
}

QImage CrispImageItem::moduleImage(const QImage& image) {
    if (image.isNull()) {
        return {};
    }
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const auto dark = [&rgb](int x, int y) {
        return qGray(rgb.pixel(x, y)) < 128;
    };
    // The module size divides every run of equal pixels that lies inside the image.
    int moduleSize = 0;
    int firstX = -1;
    int firstY = -1;
    for (int y = 0; y < rgb.height(); ++y) {
        int runStart = 0;
        for (int x = 1; x <= rgb.width(); ++x) {
            if (x < rgb.width() && dark(x, y) == dark(x - 1, y)) {
                continue;
            }
            // A run touching the left or right edge may be cut short, so only runs between two
            // changes count. gcd(0, n) is n, so the first run sets the size; 6, 9 and 3 give 3.
            if (runStart > 0 && x < rgb.width()) {
                moduleSize = std::gcd(moduleSize, x - runStart);
            }
            runStart = x;
        }
        for (int x = 0; firstY < 0 && x < rgb.width(); ++x) {
            if (dark(x, y)) {
                firstX = x;
                firstY = y;
            }
        }
    }
    // Without an inner run the size stays 0, and 1 leaves nothing to reduce: both keep the image
    // and its colours.
    if (moduleSize <= 1 || firstX < 0) {
        return image;
    }
    // The first dark pixel starts a module; the grid runs from there in both directions.
    const int originX = firstX % moduleSize;
    const int originY = firstY % moduleSize;
    const int columns = (rgb.width() - originX) / moduleSize;
    const int rows = (rgb.height() - originY) / moduleSize;
    QImage modules(columns, rows, QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // Read at the module's middle: with size 4 and the first dark pixel at x = 18, originX
            // is 2 and column 0 reads x = 4.
            const int x = originX + column * moduleSize + moduleSize / 2;
            const int y = originY + row * moduleSize + moduleSize / 2;
            modules.setPixel(column, row, dark(x, y) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
    }
    return modules;
}

void CrispImageItem::paint(QPainter* painter) {
    if (m_modules.isNull()) {
        return;
    }
    // Work in device pixels so that a module covers a whole number of them.
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize frame(qFloor(width() * dpr), qFloor(height() * dpr));
    const QRect target = targetRect(m_modules.size(), frame);
    painter->save();
    // Cancels the device pixel ratio, so that the target's units are device pixels.
    painter->scale(1.0 / dpr, 1.0 / dpr);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->drawImage(target, m_modules);
    painter->restore();
}

} // namespace VantorMac
