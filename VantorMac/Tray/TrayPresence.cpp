#include "VantorMac/Tray/TrayPresence.h"

#include "VantorMac/Tray/StatusNotifierItem.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace VantorMac {

namespace {

// A watcher that does not answer within this counts as no tray, until it tells of a host.
constexpr int answerTimeoutMs = 2000;

} // namespace

TrayPresence::TrayPresence(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) {
        m_available = false;
        return;
    }
    const QString& watcher = StatusNotifierItem::watcherService;
    m_names = new QDBusServiceWatcher(watcher, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_names, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayPresence::ask);
    // From any sender: naming the watcher's service would have the bus asked for its owner, and wait for the
    // answer. A stray signal costs one more question.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        m_bus.connect(QString(), StatusNotifierItem::watcherPath, watcher, QLatin1String(signal), this,
                      SLOT(ask()));
    ask();
}

void TrayPresence::ask() {
    const quint64 question = ++m_question;
    const QString& watcher = StatusNotifierItem::watcherService;
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, StatusNotifierItem::watcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    get.setAutoStartService(false);
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(get, answerTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, question] {
        pending->deleteLater();
        if (question != m_question)
            return;
        const QDBusMessage reply = pending->reply();
        m_available = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
                      qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
        Q_EMIT answered(*m_available);
    });
}

} // namespace VantorMac
