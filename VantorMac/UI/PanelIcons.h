#pragma once

// The panel's symbols: one table from the symbol names the views use to icons of the freedesktop theme,
// with small SVGs of our own where the theme has none. Icons are drawn as one-colour masks and tinted.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace VantorMac {

struct PanelIconSource {
    QString themeName;    // freedesktop icon name, empty when an own SVG is used
    QString resourcePath; // own SVG in the resources, empty when the theme serves it
};

// Empty source for a symbol that is not in the table.
PanelIconSource panelIconSource(const QString& symbol);

// The symbol drawn at the given size in one colour; a null image when it cannot be found.
QImage renderPanelIcon(const QString& symbol, const QColor& color, QSize size);

// "image://vantoricon/<symbol>?<colour>" for QML.
class PanelIconProvider : public QQuickImageProvider {
public:
    PanelIconProvider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace VantorMac
