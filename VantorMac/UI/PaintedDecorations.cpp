#include "VantorMac/UI/PaintedDecorations.h"

#include "VantorMac/UI/PanelIcons.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <vector>

namespace VantorMac {

MascotImageItem::MascotImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void MascotImageItem::setSource(const QString& source) {
    if (source == m_source) {
        return;
    }
    m_source = source;
    // Read and decoded for every view on purpose: the picture is small and a cache would outlive a fix.
    QImageReader reader(source.startsWith(QLatin1String("qrc:")) ? source.mid(3) : source);
    m_picture = reader.read();
    Q_EMIT sourceChanged();
    update();
}

void MascotImageItem::setFallbackColor(const QColor& color) {
    if (color != m_fallbackColor) {
        m_fallbackColor = color;
        Q_EMIT fallbackColorChanged();
        update();
    }
}

void MascotImageItem::paint(QPainter* painter) {
    const QRectF frame(0, 0, width(), height());
    if (frame.isEmpty()) {
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    const qreal radius = 0.4 * std::min(frame.width(), frame.height());
    shape.addRoundedRect(frame, radius, radius);
    painter->setClipPath(shape);
    if (!m_picture.isNull()) {
        // Fill the frame, keeping the aspect ratio: crop whatever sticks out.
        const QSizeF scaled = QSizeF(m_picture.size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target(frame.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        painter->drawImage(target, m_picture);
        return;
    }
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int side = qCeil(std::min(frame.width(), frame.height()) * dpr);
    const QImage symbol =
        renderPanelIcon(QStringLiteral("desktopcomputer"), m_fallbackColor, QSize(side, side));
    if (!symbol.isNull()) {
        const qreal logical = side / dpr;
        painter->drawImage(
            QRectF(frame.center() - QPointF(logical / 2, logical / 2), QSizeF(logical, logical)), symbol);
    }
}

SoftShadowItem::SoftShadowItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    connect(this, &SoftShadowItem::shapeChanged, this, [this] { update(); });
}

void SoftShadowItem::blur(QImage& image, int radius) {
    if (radius < 1 || image.isNull()) {
        return;
    }
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    std::vector<int> line(std::max(w, h) * 4);
    const auto pass = [&](bool horizontal) {
        const int count = horizontal ? h : w;
        const int length = horizontal ? w : h;
        for (int i = 0; i < count; ++i) {
            auto pixel = [&](int j) -> QRgb& {
                return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(i))[j]
                                  : reinterpret_cast<QRgb*>(image.scanLine(j))[i];
            };
            for (int j = 0; j < length; ++j) {
                const QRgb p = pixel(j);
                line[j * 4 + 0] = qAlpha(p);
                line[j * 4 + 1] = qRed(p);
                line[j * 4 + 2] = qGreen(p);
                line[j * 4 + 3] = qBlue(p);
            }
            int sum[4] = {0, 0, 0, 0};
            const int window = 2 * radius + 1;
            for (int j = -radius; j <= radius; ++j) {
                const int k = std::clamp(j, 0, length - 1);
                for (int c = 0; c < 4; ++c) {
                    sum[c] += (j < 0 || j >= length) ? 0 : line[k * 4 + c];
                }
            }
            for (int j = 0; j < length; ++j) {
                pixel(j) = qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window);
                const int out = j - radius;
                const int in = j + radius + 1;
                for (int c = 0; c < 4; ++c) {
                    if (out >= 0) {
                        sum[c] -= line[out * 4 + c];
                    }
                    if (in < length) {
                        sum[c] += line[in * 4 + c];
                    }
                }
            }
        }
    };
    for (int i = 0; i < 3; ++i) {
        pass(true);
        pass(false);
    }
}

namespace {

// Fills `shape` (device pixels) with `color`, each pixel by the share of it inside the shape. Done by hand:
// the raster engine splits a fill this tall across a pool of threads, which then stay around, waking, for
// half a minute after the shadow was drawn.
void fillRoundedRect(QImage& image, const QRectF& shape, qreal radius, const QColor& color) {
    const qreal r = std::clamp(radius, 0.0, std::min(shape.width(), shape.height()) / 2);
    const QPointF centre = shape.center();
    const qreal innerHalfWidth = shape.width() / 2 - r;
    const qreal innerHalfHeight = shape.height() / 2 - r;
    const QRgb full = qPremultiply(color.rgba());
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const qreal dy = std::abs(y + 0.5 - centre.y()) - innerHalfHeight;
        for (int x = 0; x < image.width(); ++x) {
            const qreal dx = std::abs(x + 0.5 - centre.x()) - innerHalfWidth;
            // Signed distance from the pixel's centre to the outline: negative inside.
            const qreal outside =
                std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0) - r;
            const qreal coverage = std::clamp(0.5 - outside, 0.0, 1.0);
            if (coverage <= 0) {
                line[x] = 0;
            } else if (coverage >= 1) {
                line[x] = full;
            } else {
                const auto part = [coverage](int channel) {
                    return qRound(channel * coverage);
                };
                line[x] = qRgba(part(qRed(full)), part(qGreen(full)), part(qBlue(full)), part(qAlpha(full)));
            }
        }
    }
}

} // namespace

QImage SoftShadowItem::shadowImage(QSizeF size, qreal devicePixelRatio, qreal spread, qreal cornerRadius,
                                   qreal blurRadius, const QColor& color) {
    const QSize pixels(qCeil(size.width() * devicePixelRatio), qCeil(size.height() * devicePixelRatio));
    if (pixels.isEmpty()) {
        return {};
    }
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    const QRectF shape(spread, spread, size.width() - 2 * spread, size.height() - 2 * spread);
    if (shape.isEmpty()) {
        image.fill(Qt::transparent);
    } else {
        fillRoundedRect(image, QRectF(shape.topLeft() * devicePixelRatio, shape.size() * devicePixelRatio),
                        cornerRadius * devicePixelRatio, color);
    }
    // A blur radius r spreads like a Gaussian of about r / 2; three box passes of r / 2 come close.
    blur(image, qRound(blurRadius * devicePixelRatio / 2.0));
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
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
