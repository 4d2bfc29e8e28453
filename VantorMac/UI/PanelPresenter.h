#pragma once

// The panel's actions as QML calls them: what a click does beyond one model operation (opening a link or a
// settings page, the menu's entries, quitting), the panel's refresh, and the settings these depend on. What
// the panel shows comes from PanelViewModel.

#include "VantorMac/UI/PanelLogic.h"

#include <QObject>
#include <QString>

namespace VantorMac {

class PanelPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(int settingsRefreshDelayMs READ settingsRefreshDelayMs WRITE setSettingsRefreshDelayMs NOTIFY
                   settingsRefreshDelayMsChanged)

public:
    // How long after a settings page was opened the permissions are read again.
    static constexpr int defaultSettingsRefreshDelayMs = 1000;

    explicit PanelPresenter(QObject* parent = nullptr);

    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    int settingsRefreshDelayMs() const { return m_settingsRefreshDelayMs; }
    void setSettingsRefreshDelayMs(int ms);

    // What a menu entry does to the model (every entry but the separator and unbind, which asks first).
    Q_INVOKABLE void chooseMenuEntry(int entry, QObject* model) const;

    // The back button and Esc: the screen the table gives as the way back, if there is one.
    Q_INVOKABLE void goBack(QObject* model) const;

    // The panel's refresh: the system state, and the permissions unless the model is a UI preview.
    Q_INVOKABLE void refresh(QObject* model) const;

    // Platform actions.
    Q_INVOKABLE void openUrl(const QString& url) const;
    // Opens an item's settings link (when it has one) and asks the model for a new snapshot a second later.
    Q_INVOKABLE void openSettings(const QString& url, QObject* model) const;
    Q_INVOKABLE void openLoginItemSettings();
    Q_INVOKABLE void requestQuit();

Q_SIGNALS:
    void reduceMotionChanged();
    void settingsRefreshDelayMsChanged();
    // The application became active again (the user came back to it).
    void becameActive();
    // The quit button was pressed; without a receiver the application quits directly.
    void quitRequested();
    // The login item needs approval in the desktop's settings; without a receiver the autostart folder opens.
    void loginItemSettingsRequested();

private:
    bool m_reduceMotion = false;
    int m_settingsRefreshDelayMs = defaultSettingsRefreshDelayMs;
};

} // namespace VantorMac
