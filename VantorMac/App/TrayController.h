#pragma once

#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/System/CommandRunning.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace VantorMac {

class DesktopAppearance;
class StatusNotifierItem;
class TrayPresence;
class VantorModel;

// The app's presence on the desktop: a tray icon (a StatusNotifierItem on the session bus) whose click opens
// and closes the panel and whose menu always offers the panel and quit. Without a tray on the bus the panel
// is a normal window, and opens as the app starts; at login, where the desktop's panel and its tray often
// come seconds after the app, it first waits a while for one. The bus is followed for as long as the app
// runs: once a tray comes, the icon appears and the window gives way to the popup by the icon.
class TrayController : public QObject {
    Q_OBJECT

public:
    // The test hook's delay before it opens the panel.
    static constexpr std::chrono::milliseconds qaHookDelay{1000};
    // Started without a tray this early in the desktop session, the app waits for one until the session is
    // this old before it shows the panel as a window. Started later (by hand, on a desktop without a tray),
    // it shows the window at once.
    static constexpr std::chrono::seconds trayWaitAfterLogin{15};

    // `bus`: where the tray lives, the user's session bus unless a test gives its own.
    explicit TrayController(VantorModel& model, QObject* parent = nullptr);
    TrayController(VantorModel& model, QDBusConnection bus, QObject* parent = nullptr);
    ~TrayController() override;

    // Creates the tray icon (when the desktop has a tray) and the panel. `trayAvailable` absent: follows the
    // bus, and makes them once it answers, without waiting for it here; without a tray then, waits for one
    // for `trayWait`, or, where none is given, as long as trayWait() says for the desktop session's age.
    void install(std::optional<bool> trayAvailable = std::nullopt,
                 std::optional<std::chrono::milliseconds> trayWait = std::nullopt);
    // Arms the test hook when `environment` gives an isolated Kivo home (judged against `userHomePath`, the
    // model's own) and sets VANTOR_QA_PANEL.
    void applyQAHookIfRequested(const EnvironmentMap& environment, const QString& userHomePath);

    // Close the panel when it shows, else refresh and show it.
    void togglePanel();
    // Refreshes the model's view of the system and shows the panel. `fromPointer`: opened with the pointer
    // (the icon's menu, or a click the tray does not say where): by the tray icon (pointerAnchor()).
    void showPanel(bool fromPointer = false);
    void hidePanel();

    bool hasTrayIcon() const { return m_trayIcon != nullptr; }
    StatusNotifierItem* trayIcon() const { return m_trayIcon; }
    // The panel's window. A compositor that starts or stops has it made anew: the pointer changes then.
    PanelWindow* panel() const { return m_panel; }

    // The test hook's decision: the value to apply, or none.
    static std::optional<QString> qaHookValue(const EnvironmentMap& environment, bool hasIsolatedKivoHome);
    // How long to wait for a tray, from now, in a desktop session `sessionAge` old: until it is
    // trayWaitAfterLogin old. Not at all where its age is not known.
    static std::chrono::milliseconds trayWait(std::optional<std::chrono::milliseconds> sessionAge);

Q_SIGNALS:
    // Quit from the tray menu, the panel's quit button or Ctrl+Q, or closing the panel's normal window.
    void quitRequested();
    // The panel was shown; carries the model's screen at that moment.
    void panelShown(const QString& screen);
    // Once, when it is known what start-up shows: `window`, the panel shown as a window at once, its first
    // frame under way; none where the panel waits in the tray, or nothing shows while the app waits for one.
    void startShown(PanelWindow* window);

private:
    void createPanel(PanelWindow::Mode mode);
    // Another window takes the panel's place in `mode`, and shows where it showed; not where a window gives
    // way to the popup, which opens by the icon.
    void remakePanel(PanelWindow::Mode mode);
    // A compositor started or stopped since the popup was made: another takes its place.
    void remakePanelIfOutdated();
    // The bus's answer on the tray. Without one, and nothing made yet, the wait for one begins.
    void followTray(bool available);
    // The icon, and the panel as its popup.
    void moveToTray();
    void startTrayWait();
    QCoro::Task<void> waitForTrayBySession();
    void waitForTray(std::chrono::milliseconds wait);
    // No tray came in time: the panel shows as a window.
    void endTrayWait();
    void reportStart(PanelWindow* window);
    void createTrayIcon();
    void drawTrayIcon();
    // A click on the tray icon at `position`, when the tray says where.
    void toggleFromClick(std::optional<QPoint> position);
    void showPanelAnchored(const std::optional<QRect>& anchor);
    // Where the tray icon is, as the pointer tells: at the pointer on a desktop's panel. A pointer in the
    // free area is on the icon's menu instead, which the tray opens from the icon: the icon is where the last
    // click on it was while the screens are as they were then, else across the edge of the desktop's panel
    // nearest the pointer. None without a tray icon or anything to tell.
    std::optional<QRect> pointerAnchor() const;

    VantorModel& m_model;
    QDBusConnection m_bus;
    // The desktop's look, read on the tray's bus from the start on, for every panel made later.
    std::shared_ptr<DesktopAppearance> m_appearance;
    StatusNotifierItem* m_trayIcon = nullptr;
    PanelWindow* m_panel = nullptr;
    PanelWindow::Mode m_panelMode = PanelWindow::Mode::popup;
    // Follows the tray for the app's life, also once the icon is there.
    TrayPresence* m_presence = nullptr;
    // The presence's last word: a tray is there.
    bool m_trayThere = false;
    std::optional<std::chrono::milliseconds> m_trayWait;
    bool m_trayWaitStarted = false;
    bool m_trayWaitOver = false;
    QTimer m_trayWaitTimer;
    // Asked for before it was made (the test hook, while the app waits for a tray): it shows once it is.
    bool m_showWhenMade = false;
    // Kept open by the test hook.
    bool m_keepOpen = false;
    bool m_startReported = false;
    // Where the last click on the tray icon opened the panel, and the screens' geometries then: once they
    // change, the desktop's panel may have moved, and the icon with it.
    std::optional<QRect> m_iconAnchor;
    QList<QRect> m_screensAtIconClick;
};

} // namespace VantorMac
