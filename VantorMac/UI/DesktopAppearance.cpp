#include "VantorMac/UI/DesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace VantorMac {

namespace {

Q_LOGGING_CATEGORY(lcAppearance, "dev.vantor.app.appearance")

// Enough for portals replaced in a row; each holds one answer at most per setting under way.
constexpr qsizetype maxGoneOwners = 8;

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
                                     std::chrono::milliseconds replyTimeout,
                                     std::chrono::milliseconds lookout)
    : QObject(parent), m_bus(std::move(bus)), m_replyTimeout(replyTimeout),
      m_lookout(lookout), m_settings{Setting{kAppearance, kColorScheme}, Setting{kGnome, kGnomeKey},
                                     Setting{kKde, kKdeKey}} {
    if (!m_bus.isConnected()) {
        qCInfo(lcAppearance) << "no session bus: the desktop's colour scheme is not known";
        return;
    }
    // The signal's slot is found by its signature's type names: QDBusVariant must be known by name before
    // the first reply has made it so, or the subscription fails.
    qRegisterMetaType<QDBusVariant>();
    // Bound to the portal's name, not to a process: Qt follows the name's owner, so that the signal of a
    // portal that takes the name later, or again, is delivered too, and that of one that let it go is not.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    // Every change of owner: Qt tells of a registration only where the name had no owner before, and a
    // portal started with its replace option takes it from the one running.
    auto* owners = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                followOwner(oldOwner, newOwner);
            });
    readAll();
}

std::shared_ptr<DesktopAppearance> DesktopAppearance::ofDesktop(std::optional<QDBusConnection> bus) {
    // Not owned here: it goes with the last panel or app part that holds it.
    static std::weak_ptr<DesktopAppearance> desktop;
    std::shared_ptr<DesktopAppearance> appearance = desktop.lock();
    if (!appearance || (bus && bus->name() != appearance->m_bus.name())) {
        appearance = std::make_shared<DesktopAppearance>(bus.value_or(QDBusConnection::sessionBus()));
        desktop = appearance;
    }
    return appearance;
}

void DesktopAppearance::readAll() {
    for (Setting& setting : m_settings) {
        setting.withReadOne = true;
        readPortal(setting, m_replyTimeout);
    }
}

void DesktopAppearance::followOwner(const QString& oldOwner, const QString& newOwner) {
    if (!oldOwner.isEmpty()) {
        m_goneOwners.append(oldOwner);
        if (m_goneOwners.size() > maxGoneOwners)
            m_goneOwners.removeFirst();
    }
    if (newOwner.isEmpty()) {
        qCInfo(lcAppearance).noquote()
            << QStringLiteral("the settings portal (%1) left the bus").arg(oldOwner);
        return;
    }
    qCInfo(lcAppearance).noquote()
        << QStringLiteral("the settings portal's name is held by %1 now: every setting read again")
               .arg(newOwner);
    readAll();
}

void DesktopAppearance::readPortal(Setting& setting, std::chrono::milliseconds timeout, bool quiet) {
    const QString method = setting.withReadOne ? QStringLiteral("ReadOne") : QStringLiteral("Read");
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << setting.nameSpace << setting.key;
    const quint64 read = ++setting.read;
    const QDeadlineTimer bound(timeout);
    const QString asked = QStringLiteral("asked the settings portal for %1 %2 (%3), allowing %4 ms")
                              .arg(setting.nameSpace, setting.key, method)
                              .arg(timeout.count());
    if (quiet)
        qCDebug(lcAppearance).noquote() << asked;
    else
        qCInfo(lcAppearance).noquote() << asked;
    auto* watcher =
        new QDBusPendingCallWatcher(m_bus.asyncCall(call, static_cast<int>(timeout.count())), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, &setting, read, timeout, bound] {
            watcher->deleteLater();
            const QDBusMessage reply = watcher->reply();
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound.remainingTimeAsDuration());
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                afterFailure(setting, read, reply, left, timeout);
                return;
            }
            if (m_goneOwners.contains(reply.service())) {
                qCInfo(lcAppearance).noquote()
                    << QStringLiteral(
                           "the settings portal that let its name go (%1) answered %2 %3: left alone")
                           .arg(reply.service(), setting.nameSpace, setting.key);
                return;
            }
            // Whichever of its reads the portal answered: a retry of another one still under way is moot.
            ++setting.read;
            const QVariant value = unwrap(reply.arguments().constFirst());
            qCInfo(lcAppearance).noquote() << QStringLiteral("the settings portal answered %1 %2: %3")
                                                  .arg(setting.nameSpace, setting.key, value.toString());
            apply(setting.nameSpace, setting.key, value);
        });
}

void DesktopAppearance::afterFailure(Setting& setting, quint64 read, const QDBusMessage& reply,
                                     std::chrono::milliseconds left, std::chrono::milliseconds timeout) {
    // A read asked since, or an answer, stands for this one.
    if (read != setting.read)
        return;
    const QString error = reply.errorName();
    const QString what = setting.nameSpace + QLatin1Char(' ') + setting.key;
    const QString why = error.isEmpty() ? QStringLiteral("an empty answer") : error;
    if (setting.withReadOne && error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        qCInfo(lcAppearance).noquote() << "the settings portal has no ReadOne: asked with Read";
        setting.withReadOne = false;
        readPortal(setting, timeout);
        return;
    }
    if (error == QLatin1String("org.freedesktop.portal.Error.NotFound")) {
        // The portal has no such setting (KDE's on GNOME's, or the other way round).
        qCInfo(lcAppearance).noquote() << QStringLiteral("the settings portal has no %1").arg(what);
        return;
    }
    // Timers may end a twentieth early: an answer that did not come counts as late that close to the bound.
    if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") && left * 20 <= timeout) {
        const std::chrono::milliseconds longer = std::min(timeout * 2, maxReplyTimeout);
        qCInfo(lcAppearance).noquote()
            << QStringLiteral(
                   "the settings portal did not answer %1 within %2 ms: asked again, allowing %3 ms")
                   .arg(what)
                   .arg(timeout.count())
                   .arg(longer.count());
        readPortal(setting, longer);
        return;
    }
    // The bus answered for the portal: nobody holds its name, or the portal could not be started or ended.
    // A process that takes the name has every setting read, so one read, the colour scheme's, asks again for
    // all: where the bus can start a portal, it starts it once, not once for each setting.
    const bool fromTheBus = reply.service() == QLatin1String("org.freedesktop.DBus");
    if (fromTheBus && setting.nameSpace != kAppearance) {
        qCDebug(lcAppearance).noquote() << QStringLiteral("the bus answered %1 for %2").arg(why, what);
        return;
    }
    if (m_lookout.hasExpired()) {
        qCInfo(lcAppearance).noquote()
            << QStringLiteral("the settings portal could not be read (%1 for %2): read again when a process "
                              "takes its name")
                   .arg(why, what);
        return;
    }
    if (nobodyToAsk(error)) {
        // A look-up on the bus, which starts nothing: a portal the bus can start from now on is started by
        // the next one.
        const QString nobody = QStringLiteral("no settings portal on the bus (%1): looked for again in %2 ms")
                                   .arg(why)
                                   .arg(m_replyTimeout.count());
        if (m_lookups++ == 0)
            qCInfo(lcAppearance).noquote() << nobody;
        else
            qCDebug(lcAppearance).noquote() << nobody;
        QTimer::singleShot(m_replyTimeout, this, [this, &setting, read, timeout] {
            if (read == setting.read)
                readPortal(setting, timeout, true);
        });
        return;
    }
    // Failed sooner: waits out its time, up to a bound, so that a portal that ends on each call, which the
    // bus reports at once, is not started again and again.
    const std::chrono::milliseconds wait = std::clamp(left, std::chrono::milliseconds(0), 4 * m_replyTimeout);
    const std::chrono::milliseconds longer = std::min(timeout * 2, maxReplyTimeout);
    qCInfo(lcAppearance).noquote()
        << QStringLiteral(
               "the settings portal could not be read (%1 for %2): asked again in %3 ms, allowing %4 ms")
               .arg(why, what)
               .arg(wait.count())
               .arg(longer.count());
    QTimer::singleShot(wait, this, [this, &setting, read, longer] {
        if (read == setting.read)
            readPortal(setting, longer);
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
