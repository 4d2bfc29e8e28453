#pragma once

#include "VantorMac/UI/PanelPalette.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QVariant>

#include <array>
#include <chrono>
#include <optional>

namespace VantorMac {

// What the desktop asks of the panel's look, read from the desktop's settings portal and followed while the
// app runs: a light or dark colour scheme ("org.freedesktop.appearance" "color-scheme", which GNOME and KDE
// both publish), and reduced motion (GNOME's "enable-animations", KDE's animation speed). Without a portal,
// or while it states no preference, neither is known and the panel keeps its own defaults.
//
// The portal is asked without waiting, and each answer is applied when it comes; later changes come through
// its change signal, from whichever process holds the portal's name. At login the portal is often not there
// yet, or still starting, and the app asks until it has an answer:
// - whenever a process takes the portal's name, every setting is read again at once (a portal that comes
//   back may hold other values, and the changes it made while away were never announced);
// - while nothing holds the name and the bus cannot start one, the colour scheme is asked again every
//   `replyTimeout` (a look-up on the bus, which starts nothing) during the first lookoutForPortal, so that a
//   portal the bus can start from then on (its activation file installed late at login) is started then,
//   and so read; after that only a process taking the name brings a read, so that an app on a desktop
//   without a portal does not wake for nothing;
// - a read not answered within its time allowed (`replyTimeout` at first, then twice as long each turn, at
//   most maxReplyTimeout) is asked again; the call it did not answer stays queued before the new one, so the
//   answer comes as soon as the portal gets to it. A read that failed sooner (the portal could not be
//   started, ended without answering, or answered with an error) is asked again only once its time allowed
//   has passed, at most 4 x `replyTimeout` later: a portal that fails on every call is not started again and
//   again, and one that works again is read within seconds.
// A portal that answers that it has no such setting has answered: what it sets later comes with its signal.
class DesktopAppearance : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultReplyTimeout{2000};
    static constexpr std::chrono::milliseconds maxReplyTimeout{60000};
    static constexpr std::chrono::milliseconds lookoutForPortal{60000};

    explicit DesktopAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr,
                               std::chrono::milliseconds replyTimeout = defaultReplyTimeout);

    std::optional<ColorScheme> colorScheme() const { return m_colorScheme; }
    bool reduceMotion() const { return m_reduceMotion; }

    // What the portal's "color-scheme" says: a scheme, or no preference (its 0, and values it may add).
    enum class SchemePreference { none, dark, light };
    // The decisions for one portal value; none when the value is not about them.
    static std::optional<SchemePreference> colorSchemeFrom(const QString& nameSpace, const QString& key,
                                                           const QVariant& value);
    static std::optional<bool> reduceMotionFrom(const QString& nameSpace, const QString& key,
                                                const QVariant& value);

Q_SIGNALS:
    void colorSchemeChanged();
    void reduceMotionChanged(bool reduceMotion);

private Q_SLOTS:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    // One setting and where its reading stands.
    struct Setting {
        QString nameSpace;
        QString key;
        bool withReadOne = true;
        // The read that counts: a read asked anew makes the one still under way, and its retry, moot.
        quint64 read = 0;
    };

    // Asks with ReadOne, and with the older Read where the portal does not know it, allowing `timeout`.
    void readPortal(Setting& setting, std::chrono::milliseconds timeout);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);

    QDBusConnection m_bus;
    std::chrono::milliseconds m_replyTimeout;
    QDeadlineTimer m_lookout{lookoutForPortal};
    std::array<Setting, 3> m_settings;
    std::optional<ColorScheme> m_colorScheme;
    bool m_reduceMotion = false;
};

} // namespace VantorMac
