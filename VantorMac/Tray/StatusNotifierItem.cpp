/*
 * Shows an application icon in the desktop's tray by exporting an item and its menu over D-Bus and
 * telling the tray's watcher service about them. The item holds the state; its adaptor reads that
 * state when a host asks for a property and passes the host's clicks on as the item's signals.
 * Setters can run before show(), when they only store values, or after it, when they also signal
 * the change. show() exports the menu and the item, takes a bus name and announces it, and
 * announces again whenever the watcher gets a new owner.
 */
#include "VantorMac/Tray/StatusNotifierItem.h"

#include "VantorMac/Tray/DBusMenu.h"
#include "VantorMac/Tray/TrayLogging.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QtEndian>

#include <atomic>

namespace VantorMac {

using StatusNotifierPixmaps = QList<StatusNotifierItem::Pixmap>;

// (sa(iiay)ss): icon name, icon images, title, description.
struct StatusNotifierToolTip {
    QString iconName;
    StatusNotifierPixmaps pixmaps;
    QString title;
    QString description;
};

} // namespace VantorMac

Q_DECLARE_METATYPE(VantorMac::StatusNotifierItem::Pixmap)
Q_DECLARE_METATYPE(VantorMac::StatusNotifierToolTip)

namespace VantorMac {

// The order of the fields is the wire format and must stay the same in the matching reader: width,
// height, then the pixel bytes.
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierItem::Pixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierItem::Pixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

// The list of images is written through the Pixmap operator above, element by element.
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifierToolTip& toolTip) {
    argument.beginStructure();
    argument << toolTip.iconName << toolTip.pixmaps << toolTip.title << toolTip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifierToolTip& toolTip) {
    argument.beginStructure();
    argument >> toolTip.iconName >> toolTip.pixmaps >> toolTip.title >> toolTip.description;
    argument.endStructure();
    return argument;
}

namespace {

// QtDBus must know these types before the adaptor's properties can be marshalled, so the
// constructor calls this first. The static makes repeated calls harmless.
void registerWireTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<StatusNotifierItem::Pixmap>();
        qDBusRegisterMetaType<StatusNotifierPixmaps>();
        qDBusRegisterMetaType<StatusNotifierToolTip>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Hosts that do not know where a click happened send the origin.
std::optional<QPoint> clickPosition(int x, int y) {
    // Both coordinates must be zero: (0, 40) is kept as a position on the left edge, while a real
    // click at (0, 0) also counts as unknown.
    if (x == 0 && y == 0)
        return std::nullopt;
    return QPoint(x, y);
}

} // namespace

// The exported side of the item: the org.kde.StatusNotifierItem interface at /StatusNotifierItem.
class StatusNotifierItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ emptyText)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(VantorMac::StatusNotifierPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ emptyText)
    Q_PROPERTY(VantorMac::StatusNotifierPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ emptyText)
    Q_PROPERTY(VantorMac::StatusNotifierPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(VantorMac::StatusNotifierToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    // The item emits this adaptor's signals itself, so Qt is told not to relay same-named signals
    // from the parent.
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), m_item(item) {
        setAutoRelaySignals(false);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return m_item->m_id; }
    QString title() const { return m_item->m_title; }
    QString status() const { return QStringLiteral("Active"); }
    int windowId() const { return 0; }
    QString emptyText() const { return {}; }
    QString iconName() const { return m_item->m_iconName; }
    StatusNotifierPixmaps iconPixmap() const { return m_item->m_pixmaps; }
    StatusNotifierPixmaps noPixmaps() const { return {}; }
    // The item's single text goes into the title field; the icon, images and description stay
    // empty.
    StatusNotifierToolTip toolTip() const { return {{}, {}, m_item->m_toolTip, {}}; }
    // A left click is ours to handle (the panel); the host shows the menu on a right click.
    bool itemIsMenu() const { return false; }
    // Must be the path at which show() exports the menu, or the host would look for it in the
    // wrong place.
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifierItem::menuPath); }

public Q_SLOTS:
    void Activate(int x, int y) { Q_EMIT m_item->activated(clickPosition(x, y)); }
    void SecondaryActivate(int x, int y) { Q_EMIT m_item->secondaryActivated(clickPosition(x, y)); }
    void ContextMenu(int x, int y) { Q_EMIT m_item->contextMenuRequested(clickPosition(x, y)); }
    // Whatever is not "horizontal", in upper or lower case, counts as vertical, an empty
    // orientation included.
    void Scroll(int delta, const QString& orientation) {
        Q_EMIT m_item->scrolled(
            delta, orientation.compare(QLatin1String("horizontal"), Qt::CaseInsensitive) == 0 ? Qt::Horizontal
                                                                                              : Qt::Vertical);
    }

Q_SIGNALS:
    // The first three signals carry no value: a host that gets one reads the property again, so
    // the item must store the new value before it emits.
    void NewTitle();
    void NewIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusNotifierItem* m_item;
};

// The title equals the id until setTitle replaces it.
StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, const QString& id, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_id(id), m_title(id) {
    registerWireTypes();
    // Shared by all items of the process, so that each gets a bus name of its own: the second item
    // in process 4211 is "org.kde.StatusNotifierItem-4211-2".
    static std::atomic<int> instances{0};
    m_serviceName = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                        .arg(QCoreApplication::applicationPid())
                        .arg(++instances);
    m_menu = new DBusMenu(this);
    m_adaptor = new StatusNotifierItemAdaptor(this);
}

// Withdraws only what a successful show() registered. The menu is a child object and withdraws its
// own export when it is deleted.
StatusNotifierItem::~StatusNotifierItem() {
    if (m_shown) {
        m_bus.unregisterService(m_serviceName);
        m_bus.unregisterObject(itemPath);
    }
}

StatusNotifierItem::Pixmap StatusNotifierItem::toPixmap(const QImage& image) {
    // After this each pixel is one 32-bit value, 0xAARRGGBB, whatever format the image came in.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    Pixmap pixmap{argb.width(), argb.height(), {}};
    // The cast comes before the multiplication so that the size is not computed in int. A 22 by 22
    // image needs 1936 bytes.
    pixmap.argb.resize(qsizetype(argb.width()) * argb.height() * 4);
    uchar* out = reinterpret_cast<uchar*>(pixmap.argb.data());
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(argb.constScanLine(y));
        // Writes alpha, red, green, blue in that byte order on any machine: 0xFF336699 becomes FF
        // 33 66 99.
        for (int x = 0; x < argb.width(); ++x, out += 4)
            qToBigEndian(row[x], out);
    }
    return pixmap;
}

void StatusNotifierItem::setIcon(const QString& name, const QList<QImage>& images) {
    m_iconName = name;
    m_pixmaps.clear();
    // Null images are skipped, so if none is usable the host has just the icon name to go by.
    for (const QImage& image : images) {
        if (!image.isNull())
            m_pixmaps.append(toPixmap(image));
    }
    // Before show() there is no host to tell; it reads the current values once the item is
    // announced.
    if (m_shown)
        Q_EMIT m_adaptor->NewIcon();
}

void StatusNotifierItem::setTitle(const QString& title) {
    m_title = title;
    if (m_shown)
        Q_EMIT m_adaptor->NewTitle();
}

void StatusNotifierItem::setToolTip(const QString& title) {
    m_toolTip = title;
    if (m_shown)
        Q_EMIT m_adaptor->NewToolTip();
}

// Objects are registered before the name is taken, and the name before the announcement, so a host
// that reacts at once finds everything in place. A call after success does nothing. After a
// failure show() can be called again: exportOn first withdraws the menu's earlier export.
bool StatusNotifierItem::show() {
    if (m_shown)
        return true;
    if (!m_bus.isConnected()) {
        qCWarning(lcTray) << "no session bus: the tray icon cannot be shown";
        return false;
    }
    if (!m_menu->exportOn(m_bus, menuPath))
        return false;
    if (!m_bus.registerObject(itemPath, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcTray).noquote() << "could not export the tray icon:" << m_bus.lastError().message();
        return false;
    }
    if (!m_bus.registerService(m_serviceName)) {
        qCWarning(lcTray).noquote() << "could not take the name" << m_serviceName
                                    << "on the session bus:" << m_bus.lastError().message();
        // Frees the path again, since a later show() could not register an object at a path still
        // in use.
        m_bus.unregisterObject(itemPath);
        return false;
    }
    m_shown = true;
    // Every change of owner, not only a name that had none: a desktop's panel started anew may take the name
    // from the one still running (a replace), and the new watcher knows nothing of the icon either.
    m_watcher =
        new QDBusServiceWatcher(watcherService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // Connected before the first announcement, so a watcher that starts in between is not missed.
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // An empty new owner means the watcher has gone, which leaves nobody to register
                // with until the next change.
                if (!newOwner.isEmpty())
                    announce();
            });
    // A watcher that is already running causes no owner change, so it has to be told directly.
    announce();
    return true;
}

// The call is asynchronous, so a slow or absent watcher does not block the caller. A failure is
// only logged and show() still returns true; the next owner change brings another attempt.
void StatusNotifierItem::announce() {
    QDBusMessage call = QDBusMessage::createMethodCall(watcherService, watcherPath, watcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_serviceName;
    // Owned by the item, so a reply still outstanding when the item is destroyed does not call
    // back into it.
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [pending] {
        if (pending->isError())
            qCWarning(lcTray).noquote() << "the tray did not take the icon:" << pending->error().message();
        // Deleted later because this runs inside the object's own signal.
        pending->deleteLater();
    });
}

} // namespace VantorMac

#include "StatusNotifierItem.moc"
