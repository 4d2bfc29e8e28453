#include "VantorMac/UI/PaintedDecorations.h"

#include "VantorMac/UI/PanelIcons.h"

#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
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

void SoftShadowItem::paint(QPainter* painter) {
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const QSize size(qCeil(width() * dpr), qCeil(height() * dpr));
    if (size.isEmpty()) {
        return;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        const QRectF shape(m_spread, m_spread, width() - 2 * m_spread, height() - 2 * m_spread);
        p.drawRoundedRect(shape, m_cornerRadius, m_cornerRadius);
    }
    // A blur radius r spreads like a Gaussian of about r / 2; three box passes of r / 2 come close.
    blur(image, qRound(m_blurRadius * dpr / 2.0));
    image.setDevicePixelRatio(dpr);
    painter->drawImage(QPointF(0, 0), image);
}

} // namespace VantorMac
