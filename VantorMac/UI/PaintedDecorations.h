#pragma once

// Decorations drawn with QPainter so that they look the same with every scene-graph backend, including the
// software one that offscreen rendering and machines without OpenGL use.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>

namespace VantorMac {

// The mascot picture, filling a rounded square (corner radius 0.4 × size); when the picture cannot be read
// or decoded, the computer symbol scaled to fit, in the same frame.
class MascotImageItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QColor fallbackColor READ fallbackColor WRITE setFallbackColor NOTIFY fallbackColorChanged)
    Q_PROPERTY(bool showsFallback READ showsFallback NOTIFY sourceChanged)

public:
    explicit MascotImageItem(QQuickItem* parent = nullptr);

    QString source() const { return m_source; }
    void setSource(const QString& source);
    QColor fallbackColor() const { return m_fallbackColor; }
    void setFallbackColor(const QColor& color);
    bool showsFallback() const { return m_picture.isNull(); }

    void paint(QPainter* painter) override;

    // What the item shows in `frame` (logical pixels) at `devicePixelRatio`, one image pixel per device pixel
    // and the rounded corners cut. `fitted`: `picture` scaled to fill the frame, keeping its aspect ratio,
    // centred, whatever sticks out cropped. `fallbackImage`: the computer symbol in `color`, centred.
    static QImage fitted(const QImage& picture, QSizeF frame, qreal devicePixelRatio);
    static QImage fallbackImage(const QColor& color, QSizeF frame, qreal devicePixelRatio);

Q_SIGNALS:
    void sourceChanged();
    void fallbackColorChanged();

private:
    QString m_source;
    QImage m_picture;
    // m_picture fitted to the frame (logical size) and scale last painted.
    QImage m_fitted;
    QSizeF m_fittedFrame;
    QColor m_fallbackColor = Qt::black;
};

// A soft shadow under a rounded rectangle that sits `spread` pixels inside this item on every side.
class SoftShadowItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(qreal cornerRadius MEMBER m_cornerRadius NOTIFY shapeChanged)
    Q_PROPERTY(qreal blurRadius MEMBER m_blurRadius NOTIFY shapeChanged)
    Q_PROPERTY(qreal spread MEMBER m_spread NOTIFY shapeChanged)
    Q_PROPERTY(QColor color MEMBER m_color NOTIFY shapeChanged)

public:
    explicit SoftShadowItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    // The shadow of an item of `size` (logical pixels) at `devicePixelRatio`: the rounded rectangle `spread`
    // inside its edges filled with `color`, then blurred.
    static QImage shadowImage(QSizeF size, qreal devicePixelRatio, qreal spread, qreal cornerRadius,
                              qreal blurRadius, const QColor& color);
    // The same, every pixel computed: shadowImage() stretches a small one along the straight edges of a large
    // one, which comes to the same.
    static QImage blurredShadow(QSizeF size, qreal devicePixelRatio, qreal spread, qreal cornerRadius,
                                qreal blurRadius, const QColor& color);

Q_SIGNALS:
    void shapeChanged();

private:
    qreal m_cornerRadius = 0;
    qreal m_blurRadius = 0;
    qreal m_spread = 0;
    QColor m_color = QColor(0, 0, 0, 51);
};

} // namespace VantorMac
