/*
 * Answers a tray host's D-Bus calls about a flat menu and turns its clicks into handler calls. The
 * adaptor, a child of the menu, receives the calls, looks items up by id in the menu's entry list
 * and builds their properties afresh for each answer. Errors go back through the menu, because
 * QtDBus gives the call's context to the exported object and not to the adaptor. Entries are added
 * first, then exportOn makes the object reachable; the stored path doubles as the mark that it is
 * exported.
 */
#include "VantorMac/Tray/DBusMenu.h"

#include "VantorMac/Tray/TrayLogging.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

namespace VantorMac::DBusMenuWire {

// (ia{sv}av): an item, its properties and its children, each child wrapped in a variant.
struct LayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<LayoutItem> children;
};

// (ia{sv})
struct ItemProperties {
    int id = 0;
    QVariantMap properties;
};

// (isvu)
struct Event {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

} // namespace VantorMac::DBusMenuWire

Q_DECLARE_METATYPE(VantorMac::DBusMenuWire::LayoutItem)
Q_DECLARE_METATYPE(VantorMac::DBusMenuWire::ItemProperties)
Q_DECLARE_METATYPE(VantorMac::DBusMenuWire::Event)

namespace VantorMac::DBusMenuWire {

// The fields must be written in the order the matching reader takes them. D-Bus signatures cannot
// be recursive, so each child travels inside a variant, which carries its own signature.
QDBusArgument& operator<<(QDBusArgument& argument, const LayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    // The element type is given up front so that an item without children still writes a properly
    // typed empty array.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const LayoutItem& child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

// Recurses through qdbus_cast: a child's variant holds a nested argument, which this same operator
// then reads, one level deeper each time.
const QDBusArgument& operator>>(const QDBusArgument& argument, LayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    // Drops what the target held before, so reading into a used item does not mix old and new
    // children.
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(qdbus_cast<LayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const Event& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Event& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

} // namespace VantorMac::DBusMenuWire

namespace VantorMac {

namespace {

using namespace DBusMenuWire;

void registerWireTypes() {
    // A function-local static runs its initializer once, even with several threads, so each new
    // menu can call this freely. QtDBus needs the types registered before it can marshal them in
    // the adaptor's calls.
    static const bool registered = [] {
        qDBusRegisterMetaType<LayoutItem>();
        qDBusRegisterMetaType<ItemProperties>();
        qDBusRegisterMetaType<QList<ItemProperties>>();
        qDBusRegisterMetaType<Event>();
        qDBusRegisterMetaType<QList<Event>>();
        return true;
    }();
    Q_UNUSED(registered);
}

const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");

// An underscore marks the access key in the protocol: a literal one is doubled.
QString wireLabel(const QString& label) {
    QString escaped = label;
    return escaped.replace(QLatin1Char('_'), QStringLiteral("__"));
}

// A null entry stands for the root here, not for an unknown id. Callers must therefore sort out
// unknown ids first, or those would be answered as if they were the root.
QVariantMap allProperties(const DBusMenu::Entry* entry) {
    if (!entry)
        return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    if (entry->separator)
        return {{QStringLiteral("type"), QStringLiteral("separator")}};
    return {{QStringLiteral("label"), wireLabel(entry->label)},
            {QStringLiteral("enabled"), true},
            {QStringLiteral("visible"), true}};
}

// An empty list of names asks for every property.
QVariantMap selectProperties(const DBusMenu::Entry* entry, const QStringList& names) {
    // Starts from the full set and removes what was not asked for, so a name the item lacks is
    // simply absent from the answer. Asking for "label" gives just the label of an action, and an
    // empty map for a separator.
    QVariantMap properties = allProperties(entry);
    if (names.isEmpty())
        return properties;
    // erase already returns the next position, so the iterator is advanced only when a property is
    // kept.
    for (auto it = properties.begin(); it != properties.end();) {
        if (names.contains(it.key()))
            ++it;
        else
            it = properties.erase(it);
    }
    return properties;
}

} // namespace

// The exported side of a DBusMenu. Unknown ids are answered with an error, as hosts expect.
class DBusMenuAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), m_menu(menu) {
        setAutoRelaySignals(false);
    }

    uint version() const { return 3; }
    QString textDirection() const {
        return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                     : QStringLiteral("ltr");
    }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public Q_SLOTS:
    // The non-const reference is a second output: the reply carries the returned revision first
    // and the layout after it. The entries have no children of their own, so a depth of 0 leaves
    // them out and any other depth, negative ones included, returns them all.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   VantorMac::DBusMenuWire::LayoutItem& layout) {
        layout = {};
        if (parentId == DBusMenu::rootId) {
            layout.id = DBusMenu::rootId;
            layout.properties = selectProperties(nullptr, propertyNames);
            if (recursionDepth != 0) {
                for (const DBusMenu::Entry& entry : m_menu->entries())
                    layout.children.append({entry.id, selectProperties(&entry, propertyNames), {}});
            }
        } else if (const DBusMenu::Entry* entry = m_menu->entry(parentId)) {
            layout.id = entry->id;
            layout.properties = selectProperties(entry, propertyNames);
        } else {
            // The error reply takes the place of the normal one, so the revision returned below
            // and the empty layout do not reach a D-Bus caller.
            refuseUnknown(parentId);
        }
        return layoutRevision;
    }

    QList<VantorMac::DBusMenuWire::ItemProperties> GetGroupProperties(const QList<int>& ids,
                                                                      const QStringList& propertyNames) {
        QList<VantorMac::DBusMenuWire::ItemProperties> result;
        // Unknown ids are passed over without an error, so the result can be shorter than the
        // request: ids 0 and 99 in a menu of three entries give one result, for the root.
        for (int id : ids) {
            if (id == DBusMenu::rootId)
                result.append({id, selectProperties(nullptr, propertyNames)});
            else if (const DBusMenu::Entry* entry = m_menu->entry(id))
                result.append({id, selectProperties(entry, propertyNames)});
        }
        return result;
    }

    QDBusVariant GetProperty(int id, const QString& name) {
        // Must come before the lookup: entry() returns null both for the root and for an unknown
        // id, and allProperties takes null to be the root.
        if (!knows(id)) {
            refuseUnknown(id);
            return QDBusVariant(QVariant(QString()));
        }
        const QVariantMap properties = allProperties(m_menu->entry(id));
        if (!properties.contains(name)) {
            refuse(QStringLiteral("no property %1 on item %2").arg(name).arg(id));
            return QDBusVariant(QVariant(QString()));
        }
        return QDBusVariant(properties.value(name));
    }

    // Event kinds other than "clicked" are accepted and ignored. A click on the root passes the
    // check too but does nothing, since trigger finds no entry with id 0.
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp) {
        Q_UNUSED(data);
        Q_UNUSED(timestamp);
        if (!knows(id))
            refuseUnknown(id);
        else if (eventId == QLatin1String("clicked"))
            m_menu->trigger(id);
    }

    // Returns the ids it did not know.
    QList<int> EventGroup(const QList<VantorMac::DBusMenuWire::Event>& events) {
        QList<int> unknown;
        for (const VantorMac::DBusMenuWire::Event& event : events) {
            if (!knows(event.id))
                unknown.append(event.id);
            else if (event.eventId == QLatin1String("clicked"))
                m_menu->trigger(event.id);
        }
        // The whole call fails only when every event named an unknown item. Events for ids 1 and
        // 99, with 1 present, return 99; events for 98 and 99 alone give an error; an empty list
        // gives an empty reply.
        if (!events.isEmpty() && unknown.size() == events.size())
            refuse(QStringLiteral("none of the items exist"));
        return unknown;
    }

    // The layout never changes: nothing to update before showing.
    bool AboutToShow(int id) {
        if (!knows(id))
            refuseUnknown(id);
        return false;
    }

    // Unknown ids go into the second output and do not make the call fail, even if none is known.
    // The returned list, for items that need a refresh, stays empty.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        idErrors.clear();
        for (int id : ids) {
            if (!knows(id))
                idErrors.append(id);
        }
        return {};
    }

Q_SIGNALS:
    void LayoutUpdated(uint revision, int parent);

private:
    static constexpr uint layoutRevision = 1;

    // The root or one of the entries.
    bool knows(int id) const { return id == DBusMenu::rootId || m_menu->entry(id); }

    void refuseUnknown(int id) { refuse(QStringLiteral("no menu item %1").arg(id)); }
    // A direct C++ call has no D-Bus message to answer, so the refusal is then silent and the
    // caller sees just the method's placeholder result.
    void refuse(const QString& why) {
        if (m_menu->calledFromDBus())
            m_menu->sendErrorReply(invalidArgs, why);
    }

    // Also the QObject parent, which deletes this adaptor; the pointer is not owned here.
    DBusMenu* m_menu;
};

// The connection starts as an unconnected placeholder until exportOn supplies a real one. The
// adaptor has to exist by then, because QtDBus finds adaptors among the exported object's
// children.
DBusMenu::DBusMenu(QObject* parent) : QObject(parent), m_bus(QString()) {
    registerWireTypes();
    new DBusMenuAdaptor(this);
}

DBusMenu::~DBusMenu() {
    if (!m_path.isEmpty())
        m_bus.unregisterObject(m_path);
}

// Actions and separators draw ids from one rising counter, so an action, a separator and an action
// get 1, 2 and 3. Id 0 stays with the root.
int DBusMenu::addAction(const QString& label, std::function<void()> handler) {
    const int id = m_nextId++;
    m_entries.append({id, label, false, std::move(handler)});
    return id;
}

void DBusMenu::addSeparator() {
    m_entries.append({m_nextId++, {}, true, {}});
}

// The pointer leads into the entry list, so adding another entry may invalidate it. The root has
// no entry and yields null.
const DBusMenu::Entry* DBusMenu::entry(int id) const {
    for (const Entry& entry : m_entries) {
        if (entry.id == id)
            return &entry;
    }
    return nullptr;
}

bool DBusMenu::trigger(int id) {
    const Entry* found = entry(id);
    if (!found || found->separator)
        return false;
    // Copied: a handler may end the menu's owner.
    const std::function<void()> handler = found->handler;
    // An action with an empty handler still counts as triggered.
    if (handler)
        handler();
    return true;
}

bool DBusMenu::exportOn(QDBusConnection bus, const QString& path) {
    // The old path is withdrawn through the old connection, so this must happen before m_bus is
    // replaced.
    if (!m_path.isEmpty())
        m_bus.unregisterObject(m_path);
    m_bus = bus;
    m_path = path;
    if (!m_bus.registerObject(path, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcTray).noquote() << "could not export the tray menu:" << m_bus.lastError().message();
        // Cleared so that the destructor does not withdraw an object that this menu failed to
        // register.
        m_path.clear();
        return false;
    }
    return true;
}

} // namespace VantorMac

#include "DBusMenu.moc"
