#include "VantorMac/UI/PanelIcons.h"

#include <QDir>
#include <QIcon>
#include <QPainter>
#include <QPixmapCache>

namespace VantorMac {

namespace {

struct Entry {
    const char* symbol;
    const char* themeName; // nullptr: own SVG named after the symbol
};

// Symbol names as the views know them, mapped onto the icon theme. The panel's symbols are outlines of one
// weight; where the theme draws a symbol filled (or has no such glyph) an own SVG stands in.
constexpr Entry kTable[] = {
    {"desktopcomputer", "computer-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle", nullptr},
    {"exclamationmark.circle", nullptr},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.shield", nullptr},
    {"clock", nullptr},
    {"waveform.path", nullptr},
    {"terminal", "utilities-terminal-symbolic"},
    {"sparkles", nullptr},
    {"moon", nullptr},
    {"cloud", nullptr},
    {"iphone", "phone-symbolic"},
    {"arrow.down.circle", nullptr},
    {"arrow.2.squarepath", "view-refresh-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"plus", "list-add-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    {"shield.checkered", nullptr},
    {"chevron.left", "go-previous-symbolic"},
    {"arrow.triangle.branch", nullptr},
    {"wrench.and.screwdriver", nullptr},
    {"hammer", nullptr},
    {"externaldrive", nullptr},
    {"gearshape.2", nullptr},
    {"wrench", nullptr},
    {"key", nullptr},
    {"power", "system-shutdown-symbolic"},
    {"hand.point.up", nullptr},
    {"display", "video-display-symbolic"},
    {"wifi", "network-wireless-symbolic"},
    {"bell", nullptr},
    {"switch.2", nullptr},
    {"info.circle", nullptr},
    {"ellipsis", "view-more-horizontal-symbolic"},
};

// Minimal platforms (offscreen, some window managers) give Qt no icon theme and no search path; fall back
// to the freedesktop locations and to Adwaita so that the panel still finds its symbols.
void ensureIconTheme() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    QStringList paths = QIcon::themeSearchPaths();
    QStringList candidates{QDir::homePath() + QStringLiteral("/.icons")};
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) {
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    }
    const QString dataHome =
        qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    for (const QString& dir : QStringList{dataHome} + dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        candidates << dir + QStringLiteral("/icons");
    }
    for (const QString& candidate : candidates) {
        if (!paths.contains(candidate) && QDir(candidate).exists()) {
            paths << candidate;
        }
    }
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty()) {
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    }
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor")) {
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    }
}

QIcon iconFor(const PanelIconSource& source) {
    if (!source.resourcePath.isEmpty()) {
        return QIcon(source.resourcePath);
    }
    if (source.themeName.isEmpty()) {
        return {};
    }
    ensureIconTheme();
    return QIcon::fromTheme(source.themeName);
}

} // namespace

PanelIconSource panelIconSource(const QString& symbol) {
    for (const Entry& entry : kTable) {
        if (symbol == QLatin1String(entry.symbol)) {
            if (entry.themeName) {
                return {QLatin1String(entry.themeName), {}};
            }
            return {{}, QStringLiteral(":/vantor/icons/") + symbol + QStringLiteral(".svg")};
        }
    }
    return {};
}

QImage renderPanelIcon(const QString& symbol, const QColor& color, QSize size) {
    const QIcon icon = iconFor(panelIconSource(symbol));
    if (icon.isNull() || size.isEmpty()) {
        return {};
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        icon.paint(&painter, QRect(QPoint(0, 0), size));
        // Keep the icon's shape, take the colour we were asked for.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    // Qt's icon engines keep each picture they draw in the application's pixmap cache, whose clean-up timer
    // then wakes the idle app half a minute later. The panel keeps its images itself: nothing stays there.
    QPixmapCache::clear();
    return image;
}

PanelIconProvider::PanelIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage PanelIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype split = id.lastIndexOf(QLatin1Char('?'));
    const QString symbol = split < 0 ? id : id.left(split);
    QColor color = split < 0 ? QColor(Qt::black) : QColor(id.mid(split + 1));
    if (!color.isValid()) {
        color = Qt::black;
    }
    const QSize target = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(32, 32);
    QImage image = renderPanelIcon(symbol, color, target);
    if (image.isNull()) {
        image = QImage(target, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    if (size) {
        *size = image.size();
    }
    return image;
}

} // namespace VantorMac
