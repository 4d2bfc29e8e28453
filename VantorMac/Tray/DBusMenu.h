#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace VantorMac {

// A flat menu exported over D-Bus in the com.canonical.dbusmenu protocol, which tray hosts draw for a
// StatusNotifierItem. Entries are fixed once the menu is exported: the layout never changes, so its
// revision stays 1 and no update signals are needed.
class DBusMenu : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    struct Entry {
        int id = 0;
        QString label;
        bool separator = false;
        std::function<void()> handler;
    };

    // The root item that holds the entries.
    static constexpr int rootId = 0;

    explicit DBusMenu(QObject* parent = nullptr);
    ~DBusMenu() override;

    // Returns the new entry's id.
    int addAction(const QString& label, std::function<void()> handler);
    void addSeparator();

    const QList<Entry>& entries() const { return m_entries; }
    const Entry* entry(int id) const;

    // Runs the entry's handler, as a host does for a click. False for an unknown id or a separator.
    bool trigger(int id);

    // Makes the menu reachable at `path` on `bus`.
    bool exportOn(QDBusConnection bus, const QString& path);

private:
    // Answers for it, with the call's context that QtDBus gives to the exported object.
    friend class DBusMenuAdaptor;

    QList<Entry> m_entries;
    int m_nextId = rootId + 1;
    QDBusConnection m_bus;
    QString m_path;
};

} // namespace VantorMac
