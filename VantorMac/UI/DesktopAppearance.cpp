#include "VantorMac/UI/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>

namespace VantorMac {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kGnome = QStringLiteral("org.gnome.desktop.interface");
const QString kGnomeKey = QStringLiteral("enable-animations");
const QString kKde = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kKdeKey = QStringLiteral("AnimationDurationFactor");

// The portal wraps values in one variant (ReadOne) or two (Read).
QVariant unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// The answer did not come in time: the client's own time-out, a bus that gave up starting the portal, or a
// portal that went away before it answered (the bus starts it again for the next call where it can).
bool answerWasLate(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}

} // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QObject* parent,
                                     std::chrono::milliseconds replyTimeout)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    // The signal's slot is found by its signature's type names: QDBusVariant must be known by name before
    // the first reply has made it so, or the subscription fails.
    qRegisterMetaType<QDBusVariant>();
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    readPortal(kAppearance, kColorScheme, replyTimeout);
    readPortal(kGnome, kGnomeKey, replyTimeout);
    readPortal(kKde, kKdeKey, replyTimeout);
}

void DesktopAppearance::readPortal(const QString& nameSpace, const QString& key,
                                   std::chrono::milliseconds timeout, bool withReadOne) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, kInterface, withReadOne ? QStringLiteral("ReadOne") : QStringLiteral("Read"));
    call << nameSpace << key;
    const QDeadlineTimer bound(timeout);
    auto* watcher =
        new QDBusPendingCallWatcher(m_bus.asyncCall(call, static_cast<int>(timeout.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, nameSpace, key, timeout, bound, withReadOne] {
                watcher->deleteLater();
                const QDBusMessage reply = watcher->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    apply(nameSpace, key, reply.arguments().constFirst());
                } else if (withReadOne &&
                           reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                    readPortal(nameSpace, key, timeout, false);
                } else if (answerWasLate(reply.errorName())) {
                    // The call the portal has not answered stays queued before this one: the next answer
                    // comes as soon as the portal gets to it. Not before the bound, though: a portal that
                    // ends on each call, which the bus reports at once, must not be started again and again.
                    QTimer::singleShot(
                        std::chrono::ceil<std::chrono::milliseconds>(bound.remainingTimeAsDuration()), this,
                        [this, nameSpace, key, timeout, withReadOne] {
                            readPortal(nameSpace, key, std::min(timeout * 2, maxReplyTimeout), withReadOne);
                        });
                }
            });
}

std::optional<DesktopAppearance::SchemePreference>
DesktopAppearance::colorSchemeFrom(const QString& nameSpace, const QString& key, const QVariant& value) {
    if (nameSpace != kAppearance || key != kColorScheme)
        return std::nullopt;
    bool ok = false;
    const uint preference = unwrap(value).toUInt(&ok);
    if (ok && preference == 1)
        return SchemePreference::dark;
    if (ok && preference == 2)
        return SchemePreference::light;
    // 0 (no preference), or a value this portal version does not define.
    return SchemePreference::none;
}

std::optional<bool> DesktopAppearance::reduceMotionFrom(const QString& nameSpace, const QString& key,
                                                        const QVariant& value) {
    const QVariant plain = unwrap(value);
    if (nameSpace == kGnome && key == kGnomeKey && plain.canConvert<bool>())
        return !plain.toBool();
    if (nameSpace == kKde && key == kKdeKey) {
        bool ok = false;
        const double factor = plain.toDouble(&ok);
        if (ok)
            return factor <= 0.0;
    }
    return std::nullopt;
}

void DesktopAppearance::onSettingChanged(const QString& nameSpace, const QString& key,
                                         const QDBusVariant& value) {
    apply(nameSpace, key, value.variant());
}

void DesktopAppearance::apply(const QString& nameSpace, const QString& key, const QVariant& value) {
    if (const auto preference = colorSchemeFrom(nameSpace, key, value)) {
        std::optional<ColorScheme> scheme;
        if (*preference != SchemePreference::none)
            scheme = *preference == SchemePreference::dark ? ColorScheme::dark : ColorScheme::light;
        if (scheme != m_colorScheme) {
            m_colorScheme = scheme;
            Q_EMIT colorSchemeChanged();
        }
    }
    if (const auto reduce = reduceMotionFrom(nameSpace, key, value); reduce && *reduce != m_reduceMotion) {
        m_reduceMotion = *reduce;
        Q_EMIT reduceMotionChanged(m_reduceMotion);
    }
}

} // namespace VantorMac
