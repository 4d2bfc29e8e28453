#pragma once

#include <QImage>
#include <QQuickPaintedItem>

namespace VantorMac {

// Draws an image of square modules (the pairing QR code) without smoothing, scaled by a whole number of
// device pixels per module when it fits, so that every module keeps sharp edges.
class CrispImageItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool empty READ empty NOTIFY imageChanged)

public:
    explicit CrispImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    bool empty() const { return m_image.isNull(); }

    void paint(QPainter* painter) override;

    // The drawn rectangle inside a frame of the given size in device pixels.
    static QRect targetRect(QSize imageSize, QSize frame);

    // An image whose modules are blocks of k × k pixels reduced to one pixel per module, so that it can be
    // scaled again by whole pixels; an image that is already one pixel per module comes back unchanged.
    static QImage moduleImage(const QImage& image);

Q_SIGNALS:
    void imageChanged();

private:
    QImage m_image;
    QImage m_modules;
};

} // namespace VantorMac
