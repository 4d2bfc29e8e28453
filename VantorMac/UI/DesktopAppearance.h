#pragma once

#include "VantorMac/UI/PanelPalette.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <chrono>
#include <optional>

namespace VantorMac {

// What the desktop asks of the panel's look, read from the desktop's settings portal and followed while the
// app runs: a light or dark colour scheme ("org.freedesktop.appearance" "color-scheme", which GNOME and KDE
// both publish), and reduced motion (GNOME's "enable-animations", KDE's animation speed). Without a portal,
// or while it states no preference, neither is known and the panel keeps its own defaults.
//
// The portal is asked without waiting, and each answer is applied when it comes; later changes come through
// its change signal. At login the portal is often still starting, and its answer can take seconds: a read it
// has not answered within `replyTimeout` is asked again, with twice the time each turn (at most
// maxReplyTimeout), until the portal answers or the bus says there is none. A read is never asked again
// sooner than its time allowed, even where the bus says at once that the portal ended without answering.
class DesktopAppearance : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultReplyTimeout{2000};
    static constexpr std::chrono::milliseconds maxReplyTimeout{60000};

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
    // Asks with ReadOne, and with the older Read where the portal does not know it; asks again, allowing
    // twice `timeout`, where the answer does not come within it.
    void readPortal(const QString& nameSpace, const QString& key, std::chrono::milliseconds timeout,
                    bool withReadOne = true);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);

    QDBusConnection m_bus;
    std::optional<ColorScheme> m_colorScheme;
    bool m_reduceMotion = false;
};

} // namespace VantorMac
