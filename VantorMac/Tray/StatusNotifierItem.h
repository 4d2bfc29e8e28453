#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>

#include <optional>

class QDBusServiceWatcher;

namespace VantorMac {

class DBusMenu;
class StatusNotifierItemAdaptor;

// A tray icon in the freedesktop StatusNotifierItem protocol: the item and its menu are exported on a D-Bus
// connection under a name of their own and announced to the StatusNotifierWatcher, whose hosts (the desktop's
// panels) draw the icon, show the menu and send the clicks back. Needs nothing but QtGui and QtDBus.
class StatusNotifierItem : public QObject {
    Q_OBJECT

public:
    static inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
    static inline const QString itemPath = QStringLiteral("/StatusNotifierItem");
    static inline const QString menuPath = QStringLiteral("/MenuBar");

    // One image as the protocol carries it: ARGB32 pixels in network byte order, row by row.
    struct Pixmap {
        int width = 0;
        int height = 0;
        QByteArray argb;
    };

    // `id` names the application to the host; the item is not on the bus until show().
    StatusNotifierItem(QDBusConnection bus, const QString& id, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // A theme icon name for hosts that know it, and images for those that do not.
    void setIcon(const QString& name, const QList<QImage>& images);
    void setTitle(const QString& title);
    void setToolTip(const QString& title);

    QString id() const { return m_id; }
    QString title() const { return m_title; }
    QString toolTip() const { return m_toolTip; }
    QString iconName() const { return m_iconName; }
    const QList<Pixmap>& iconPixmaps() const { return m_pixmaps; }
    DBusMenu* menu() const { return m_menu; }
    // "org.kde.StatusNotifierItem-<pid>-<n>", n counting the items of this process from 1.
    QString serviceName() const { return m_serviceName; }

    // Exports the item and its menu, takes the service name and announces the item to the watcher, again
    // to every process that takes the watcher's name after (a restarted panel gets the icon back, also one
    // that replaces the panel running). False when the bus refused.
    bool show();

    static Pixmap toPixmap(const QImage& image);

Q_SIGNALS:
    // A primary click. `position`: where the host says it happened, absent when it gave none.
    void activated(std::optional<QPoint> position);
    void secondaryActivated(std::optional<QPoint> position);
    // Only from hosts that cannot show the exported menu themselves.
    void contextMenuRequested(std::optional<QPoint> position);
    void scrolled(int delta, Qt::Orientation orientation);

private:
    friend class StatusNotifierItemAdaptor;

    void announce();

    QDBusConnection m_bus;
    QString m_id;
    QString m_title;
    QString m_toolTip;
    QString m_iconName;
    QList<Pixmap> m_pixmaps;
    QString m_serviceName;
    DBusMenu* m_menu = nullptr;
    StatusNotifierItemAdaptor* m_adaptor = nullptr;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_shown = false;
};

} // namespace VantorMac
