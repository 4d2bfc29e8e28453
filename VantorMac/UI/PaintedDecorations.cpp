#include "VantorMac/UI/PaintedDecorations.h"

#include "VantorMac/UI/PanelIcons.h"

#include <QHash>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace VantorMac {

namespace {

// How much of each pixel (device pixels) lies inside a rounded rectangle, from its signed distance.
class RoundedRectCoverage {
public:
    RoundedRectCoverage(const QRectF& shape, qreal radius)
        : m_radius(std::clamp(radius, 0.0, std::min(shape.width(), shape.height()) / 2)),
          m_centre(shape.center()), m_innerHalfWidth(shape.width() / 2 - m_radius),
          m_innerHalfHeight(shape.height() / 2 - m_radius) {}

    qreal at(int x, int y) const {
        const qreal dx = std::abs(x + 0.5 - m_centre.x()) - m_innerHalfWidth;
        const qreal dy = std::abs(y + 0.5 - m_centre.y()) - m_innerHalfHeight;
        // Signed distance from the pixel's centre to the outline: negative inside.
        const qreal outside =
            std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0) - m_radius;
        return std::clamp(0.5 - outside, 0.0, 1.0);
    }

private:
    qreal m_radius;
    QPointF m_centre;
    qreal m_innerHalfWidth;
    qreal m_innerHalfHeight;
};

QRgb scaledPixel(QRgb premultiplied, qreal coverage) {
    if (coverage <= 0) {
        return 0;
    }
    if (coverage >= 1) {
        return premultiplied;
    }
    const auto part = [coverage](int channel) {
        return qRound(channel * coverage);
    };
    return qRgba(part(qRed(premultiplied)), part(qGreen(premultiplied)), part(qBlue(premultiplied)),
                 part(qAlpha(premultiplied)));
}

// Three box blurs of `radius` across and down a plane of `width` × `height` values: close to a Gaussian.
void boxBlur(std::vector<int>& plane, int width, int height, int radius) {
    if (radius < 1) {
        return;
    }
    std::vector<int> line(std::max(width, height));
    const int window = 2 * radius + 1;
    const auto pass = [&](int count, int length, auto&& at) {
        for (int i = 0; i < count; ++i) {
            for (int j = 0; j < length; ++j) {
                line[j] = at(i, j);
            }
            int sum = 0;
            for (int j = 0; j <= radius && j < length; ++j) {
                sum += line[j];
            }
            for (int j = 0; j < length; ++j) {
                at(i, j) = sum / window;
                if (j - radius >= 0) {
                    sum -= line[j - radius];
                }
                if (j + radius + 1 < length) {
                    sum += line[j + radius + 1];
                }
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(height, width, [&](int y, int x) -> int& { return plane[std::size_t(y) * width + x]; });
        pass(width, height, [&](int x, int y) -> int& { return plane[std::size_t(y) * width + x]; });
    }
}

// Keeps of `image` (premultiplied) what lies inside the rounded rectangle filling it. Done by hand: the
// raster engine splits an image drawn through a curved clip across a pool of threads.
void cutCorners(QImage& image, qreal radius) {
    const RoundedRectCoverage coverage(QRectF(QPointF(0, 0), image.size()), radius);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = scaledPixel(line[x], coverage.at(x, y));
        }
    }
}

} // namespace

namespace {

// A file is read and decoded for every item that shows it, so that a picture fixed on disk shows at once.
// Compiled-in pictures cannot change while the app runs: each is decoded once, however many items show it.
QImage readPicture(const QString& path) {
    static QHash<QString, QImage> compiledIn;
    const bool isResource = path.startsWith(QLatin1Char(':'));
    if (isResource) {
        if (const auto known = compiledIn.constFind(path); known != compiledIn.cend()) {
            return *known;
        }
    }
    QImage picture = QImageReader(path).read();
    if (isResource && !picture.isNull()) {
        compiledIn.insert(path, picture);
    }
    return picture;
}

} // namespace

MascotImageItem::MascotImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void MascotImageItem::setSource(const QString& source) {
    if (source == m_source) {
        return;
    }
    m_source = source;
    const QString path = source.startsWith(QLatin1String("qrc:")) ? source.mid(3) : source;
    m_picture = readPicture(path);
    m_fitted = {};
    Q_EMIT sourceChanged();
    update();
}

void MascotImageItem::setFallbackColor(const QColor& color) {
    if (color != m_fallbackColor) {
        m_fallbackColor = color;
        if (m_picture.isNull()) {
            m_fitted = {};
        }
        Q_EMIT fallbackColorChanged();
        update();
    }
}

void MascotImageItem::paint(QPainter* painter) {
    const QSizeF frame(width(), height());
    if (frame.isEmpty()) {
        return;
    }
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    if (m_fitted.isNull() || m_fitted.devicePixelRatio() != dpr || m_fittedFrame != frame) {
        m_fitted =
            m_picture.isNull() ? fallbackImage(m_fallbackColor, frame, dpr) : fitted(m_picture, frame, dpr);
        m_fittedFrame = frame;
    }
    // One image pixel per device pixel, corners already cut: a plain copy for the painter.
    painter->drawImage(QPointF(0, 0), m_fitted);
}

QImage MascotImageItem::fallbackImage(const QColor& color, QSizeF frame, qreal devicePixelRatio) {
    const QSize device = (frame * devicePixelRatio).toSize();
    if (device.isEmpty()) {
        return {};
    }
    QImage image(device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const int side = std::min(device.width(), device.height());
    const QImage symbol = renderPanelIcon(QStringLiteral("desktopcomputer"), color, QSize(side, side));
    if (!symbol.isNull()) {
        QPainter painter(&image);
        painter.drawImage(QPoint((device.width() - side) / 2, (device.height() - side) / 2), symbol);
    }
    cutCorners(image, 0.4 * std::min(frame.width(), frame.height()) * devicePixelRatio);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QImage MascotImageItem::fitted(const QImage& picture, QSizeF frame, qreal devicePixelRatio) {
    const QSize device = (frame * devicePixelRatio).toSize();
    if (picture.isNull() || device.isEmpty()) {
        return {};
    }
    // Scaled here, once, rather than by the painter at every paint. The image's smooth scaling averages the
    // pixels it drops, which suits a picture shrunk to a fraction of its size; the painter then only copies.
    const QSize scaled = picture.size().scaled(device, Qt::KeepAspectRatioByExpanding);
    const QRect crop((scaled.width() - device.width()) / 2, (scaled.height() - device.height()) / 2,
                     device.width(), device.height());
    QImage result = picture.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .copy(crop)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    cutCorners(result, 0.4 * std::min(frame.width(), frame.height()) * devicePixelRatio);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

SoftShadowItem::SoftShadowItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &SoftShadowItem::shapeChanged, this, [this] { update(); });
}

QImage SoftShadowItem::blurredShadow(QSizeF size, qreal devicePixelRatio, qreal spread, qreal cornerRadius,
                                     qreal blurRadius, const QColor& color) {
    const QSize pixels(qCeil(size.width() * devicePixelRatio), qCeil(size.height() * devicePixelRatio));
    if (pixels.isEmpty()) {
        return {};
    }
    // One colour throughout: only its opacity varies, so the shape and the blur work on that alone. Done by
    // hand: the raster engine splits a fill this tall across a pool of threads.
    std::vector<int> alpha(std::size_t(pixels.width()) * pixels.height(), 0);
    const QRectF shape(spread, spread, size.width() - 2 * spread, size.height() - 2 * spread);
    if (!shape.isEmpty()) {
        const RoundedRectCoverage coverage(
            QRectF(shape.topLeft() * devicePixelRatio, shape.size() * devicePixelRatio),
            cornerRadius * devicePixelRatio);
        for (int y = 0; y < pixels.height(); ++y) {
            for (int x = 0; x < pixels.width(); ++x) {
                alpha[std::size_t(y) * pixels.width() + x] = qRound(color.alpha() * coverage.at(x, y));
            }
        }
    }
    // A blur radius r spreads like a Gaussian of about r / 2; three box passes of r / 2 come close.
    boxBlur(alpha, pixels.width(), pixels.height(), qRound(blurRadius * devicePixelRatio / 2.0));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    const QRgb opaque = qRgb(color.red(), color.green(), color.blue());
    for (int y = 0; y < pixels.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < pixels.width(); ++x) {
            line[x] = scaledPixel(opaque, alpha[std::size_t(y) * pixels.width() + x] / 255.0);
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

namespace {

// `small` stretched to `pixels`: its first and last `corner` rows and columns as they are, its middle row and
// column repeated between them.
QImage stretchedShadow(const QImage& small, QSize pixels, int corner) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    const int middleX = small.width() / 2;
    const int middleY = small.height() / 2;
    for (int y = 0; y < pixels.height(); ++y) {
        const int from = y < corner                      ? y
                         : y >= pixels.height() - corner ? small.height() - (pixels.height() - y)
                                                         : middleY;
        const auto* source = reinterpret_cast<const QRgb*>(small.constScanLine(from));
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::copy(source, source + corner, line);
        std::fill(line + corner, line + pixels.width() - corner, source[middleX]);
        std::copy(source + small.width() - corner, source + small.width(), line + pixels.width() - corner);
    }
    image.setDevicePixelRatio(small.devicePixelRatio());
    return image;
}

} // namespace

QImage SoftShadowItem::shadowImage(QSizeF size, qreal devicePixelRatio, qreal spread, qreal cornerRadius,
                                   qreal blurRadius, const QColor& color) {
    // Along its straight edges, the shadow of a large rectangle is the same from one row (or column) to the
    // next: it is that of a rectangle just large enough for its corners (and what the blur carries from
    // them), stretched. So the shadow of a card as tall as the screen costs what a small one does, on each
    // change of the card's size.
    const QSize pixels(qCeil(size.width() * devicePixelRatio), qCeil(size.height() * devicePixelRatio));
    const int blur = 3 * qRound(blurRadius * devicePixelRatio / 2.0);
    const int corner = qCeil((spread + cornerRadius) * devicePixelRatio) + blur + 2;
    const int smallest = 2 * corner + 3;
    if (pixels.width() <= smallest || pixels.height() <= smallest)
        return blurredShadow(size, devicePixelRatio, spread, cornerRadius, blurRadius, color);
    // Less by whole pixels than the shadow asked for, so that its far edges fall on the pixels as that one's
    // do.
    const QSizeF smaller =
        size - QSizeF(pixels.width() - smallest, pixels.height() - smallest) / devicePixelRatio;
    const QImage small = blurredShadow(smaller, devicePixelRatio, spread, cornerRadius, blurRadius, color);
    if (small.width() != smallest || small.height() != smallest)
        return blurredShadow(size, devicePixelRatio, spread, cornerRadius, blurRadius, color);
    return stretchedShadow(small, pixels, corner);
}

void SoftShadowItem::paint(QPainter* painter) {
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QImage image =
        shadowImage(QSizeF(width(), height()), dpr, m_spread, m_cornerRadius, m_blurRadius, m_color);
    if (!image.isNull()) {
        painter->drawImage(QPointF(0, 0), image);
    }
}

} // namespace VantorMac
