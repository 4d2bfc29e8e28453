#include "VantorMac/UI/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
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

// Nothing holds the portal's name and the bus has nothing to start for it: the bus answered without starting
// anything.
bool nobodyToAsk(const QString& errorName) {
    return errorName == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           errorName == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

} // namespace

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QObject* parent,
                                     std::chrono::milliseconds replyTimeout)
    : QObject(parent), m_bus(std::move(bus)),
      m_replyTimeout(replyTimeout), m_settings{Setting{kAppearance, kColorScheme}, Setting{kGnome, kGnomeKey},
                                               Setting{kKde, kKdeKey}} {
    if (!m_bus.isConnected())
        return;
    // The signal's slot is found by its signature's type names: QDBusVariant must be known by name before
    // the first reply has made it so, or the subscription fails.
    qRegisterMetaType<QDBusVariant>();
    // Bound to the portal's name, not to a process: Qt follows the name's owner, so that the signal of a
    // portal that takes the name later, or again, is delivered too.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    auto* portalCame =
        new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(portalCame, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        for (Setting& setting : m_settings) {
            setting.withReadOne = true;
            readPortal(setting, m_replyTimeout);
        }
    });
    for (Setting& setting : m_settings)
        readPortal(setting, m_replyTimeout);
}

void DesktopAppearance::readPortal(Setting& setting, std::chrono::milliseconds timeout) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       setting.withReadOne ? QStringLiteral("ReadOne")
                                                                           : QStringLiteral("Read"));
    call << setting.nameSpace << setting.key;
    const quint64 read = ++setting.read;
    const QDeadlineTimer bound(timeout);
    auto* watcher =
        new QDBusPendingCallWatcher(m_bus.asyncCall(call, static_cast<int>(timeout.count())), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, &setting, read, timeout, bound] {
            watcher->deleteLater();
            if (read != setting.read)
                return;
            const QDBusMessage reply = watcher->reply();
            const QString error = reply.errorName();
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                apply(setting.nameSpace, setting.key, reply.arguments().constFirst());
            } else if (setting.withReadOne &&
                       error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                setting.withReadOne = false;
                readPortal(setting, timeout);
            } else if (error == QLatin1String("org.freedesktop.portal.Error.NotFound")) {
                // The portal has no such setting (KDE's on GNOME's, or the other way round).
            } else if (nobodyToAsk(error)) {
                // A portal that takes its name has every setting read (above), so one look-up on the bus, the
                // colour scheme's, stands for all: where the bus can start a portal from now on, it starts
                // it.
                if (setting.nameSpace == kAppearance && !m_lookout.hasExpired()) {
                    QTimer::singleShot(m_replyTimeout, this, [this, &setting, read, timeout] {
                        if (read == setting.read)
                            readPortal(setting, timeout);
                    });
                }
            } else {
                // A read that ran out of time is asked again at once, allowing more. One that failed sooner
                // waits out its time, up to a bound, so that a portal that ends on each call, which the bus
                // reports at once, is not started again and again.
                const auto wait =
                    std::min(std::chrono::ceil<std::chrono::milliseconds>(bound.remainingTimeAsDuration()),
                             4 * m_replyTimeout);
                QTimer::singleShot(wait, this, [this, &setting, read, timeout] {
                    if (read == setting.read)
                        readPortal(setting, std::min(timeout * 2, maxReplyTimeout));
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
