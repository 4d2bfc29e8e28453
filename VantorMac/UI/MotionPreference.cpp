/*
 * Asks the desktop's settings portal over the session bus for two animation settings and turns
 * each value into a yes or no on reduced motion. The constructor sends both reads and subscribes
 * to the change signal. Replies and signals alike go through reduceMotionFrom() into apply(),
 * which updates the flag and announces a change. Both settings share that one flag, so the last
 * recognised value to arrive decides.
 */
#include "VantorMac/UI/MotionPreference.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace VantorMac {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGnome = QStringLiteral("org.gnome.desktop.interface");
const QString kGnomeKey = QStringLiteral("enable-animations");
const QString kKde = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kKdeKey = QStringLiteral("AnimationDurationFactor");
// The portal answers at once or not at all; the panel never waits for it.
constexpr std::chrono::milliseconds portalReplyTimeout{2000};

// The portal wraps values in one or two variants.
QVariant unwrap(QVariant value) {
    // Peels one layer per turn: a variant holding a variant holding false comes out as plain false
    // after two turns.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

} // namespace

MotionPreference::MotionPreference(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    // Asked without waiting: the panel shows at once and follows the answer when it comes.
    readPortal(kGnome, kGnomeKey);
    readPortal(kKde, kKdeKey);
    // The signal is not filtered by setting here; reduceMotionFrom() drops the ones that do not
    // matter.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(onSettingChanged(QString, QString, QDBusVariant)));
}

void MotionPreference::readPortal(const QString& nameSpace, const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    call << nameSpace << key;
    // Owned by this object, so a reply still pending when it is destroyed calls nothing.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, static_cast<int>(portalReplyTimeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, nameSpace, key] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // An error reply, a timeout included, leaves the flag as it was.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            apply(reduceMotionFrom(nameSpace, key, reply.arguments().constFirst()));
        }
    });
}

std::optional<bool> MotionPreference::reduceMotionFrom(const QString& nameSpace, const QString& key,
                                                       const QVariant& value) {
    const QVariant plain = unwrap(value);
    if (nameSpace == kGnome && key == kGnomeKey && plain.canConvert<bool>()) {
        // Inverted: animations enabled means motion is not reduced.
        return !plain.toBool();
    }
    if (nameSpace == kKde && key == kKdeKey) {
        bool ok = false;
        const double factor = plain.toDouble(&ok);
        if (ok) {
            // A factor of 0 gives true, 0.5 gives false.
            return factor <= 0.0;
        }
    }
    // Not the same as false, which would clear the flag on an unrelated setting.
    return std::nullopt;
}

void MotionPreference::onSettingChanged(const QString& nameSpace, const QString& key,
                                        const QDBusVariant& value) {
    apply(reduceMotionFrom(nameSpace, key, value.variant()));
}

void MotionPreference::apply(std::optional<bool> value) {
    if (value && *value != m_reduceMotion) {
        m_reduceMotion = *value;
        Q_EMIT reduceMotionChanged(m_reduceMotion);
    }
}

} // namespace VantorMac
