#pragma once

#include "VantorMac/UI/PanelPalette.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace VantorMac {

// What the desktop asks of the panel's look, read from the desktop's settings portal and followed while the
// app runs: a light or dark colour scheme ("org.freedesktop.appearance" "color-scheme", which GNOME and KDE
// both publish), and reduced motion (GNOME's "enable-animations", KDE's animation speed). Without a portal,
// or while it states no preference, neither is known and the panel keeps its own defaults.
//
// The app reads it once for all its panels, from its start on (ofDesktop()): a panel made later, after a wait
// for a tray or made anew, shows what is known from its first frame.
//
// The portal is asked without waiting, and each answer is applied when it comes; later changes come through
// its change signal, from whichever process holds the portal's name. At login the portal is often not there
// yet, or still starting, and the app asks until it has an answer:
// - whenever a process takes the portal's name, from nobody or from another process (a portal started with
//   its replace option), every setting is read again at once: a portal that comes back may hold other
//   values, and the changes it made while away were never announced. An answer from a process that has let
//   the name go since counts no more;
// - while nothing holds the name and the bus cannot start one, the colour scheme is asked again every
//   `replyTimeout` (a look-up on the bus, which starts nothing) during the first `lookout`, so that a portal
//   the bus can start from then on (its activation file installed late at login) is started then, and so
//   read; after that only a process taking the name brings a read, so that an app on a desktop without a
//   portal does not wake for nothing;
// - a read not answered within its time allowed (`replyTimeout` at first, then twice as long each turn, at
//   most maxReplyTimeout) is asked again at once: the call it did not answer stays queued before the new
//   one, so the answer comes as soon as the portal gets to it. Any answer of the portal that holds the name
//   counts, whichever of its reads it answers;
// - a read that failed sooner (the portal could not be started, ended without answering, or answered with an
//   error) is asked again only once its time allowed has passed, at most 4 x `replyTimeout` later, and only
//   during the first `lookout`: a portal that fails on every call is not started again and again, one mended
//   meanwhile is read within seconds, and after that a process taking the name brings the next read. Where
//   the bus answered for the portal, the colour scheme's read alone asks again, for all settings: a portal
//   it starts is started once, and has every setting read as it takes its name.
// A portal that answers that it has no such setting has answered: what it sets later comes with its signal.
// Each question and answer is logged (dev.vantor.app.appearance), with the time allowed and the error.
class DesktopAppearance : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultReplyTimeout{2000};
    static constexpr std::chrono::milliseconds maxReplyTimeout{60000};
    static constexpr std::chrono::milliseconds lookoutForPortal{60000};

    explicit DesktopAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr,
                               std::chrono::milliseconds replyTimeout = defaultReplyTimeout,
                               std::chrono::milliseconds lookout = lookoutForPortal);

    // The appearance of the desktop the app runs on, which every panel made without a bus of its own follows:
    // made on `bus` (the session bus where none is given) by the first call, and read from then on, for as
    // long as anyone holds it. A call naming another bus makes one there, which panels follow from then on.
    static std::shared_ptr<DesktopAppearance> ofDesktop(std::optional<QDBusConnection> bus = std::nullopt);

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
        // The read that counts for what follows a failure: a read asked anew, or an answer, makes the retry
        // of one still under way moot.
        quint64 read = 0;
    };

    void readAll();
    // Asks with ReadOne, and with the older Read where the portal does not know it, allowing `timeout`.
    // `quiet`: logged for debugging only (a look-up again while nothing holds the portal's name).
    void readPortal(Setting& setting, std::chrono::milliseconds timeout, bool quiet = false);
    // The read `read` of `setting` failed with `reply`, `left` before its time allowed, `timeout`, was over.
    void afterFailure(Setting& setting, quint64 read, const QDBusMessage& reply,
                      std::chrono::milliseconds left, std::chrono::milliseconds timeout);
    void followOwner(const QString& oldOwner, const QString& newOwner);
    void apply(const QString& nameSpace, const QString& key, const QVariant& value);

    QDBusConnection m_bus;
    std::chrono::milliseconds m_replyTimeout;
    QDeadlineTimer m_lookout;
    // Look-ups while nothing holds the portal's name so far: only the first is logged as info.
    int m_lookups = 0;
    std::array<Setting, 3> m_settings;
    // The processes that held the portal's name and let it go, the last few: what they still answer is
    // older than what the one holding it now says.
    QStringList m_goneOwners;
    std::optional<ColorScheme> m_colorScheme;
    bool m_reduceMotion = false;
};

} // namespace VantorMac
