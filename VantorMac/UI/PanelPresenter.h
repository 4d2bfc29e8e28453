#pragma once

// The panel's actions as QML calls them: what a click does beyond one model operation (opening a link or a
// settings page, the menu's entries, quitting), the panel's refresh, and the settings these depend on. What
// the panel shows comes from PanelViewModel.

#include "VantorMac/UI/PanelLogic.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace VantorMac {

class PanelPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(int settingsRefreshDelayMs READ settingsRefreshDelayMs WRITE setSettingsRefreshDelayMs NOTIFY
                   settingsRefreshDelayMsChanged)
    // The user is moving through the panel with the keyboard (since the last key that moves the focus, until
    // the next click): focus the panel gives on its own then shows its ring.
    Q_PROPERTY(bool keyboardNavigation READ keyboardNavigation WRITE setKeyboardNavigation NOTIFY
                   keyboardNavigationChanged)

public:
    // How long after a settings page was opened the permissions are read again.
    static constexpr int defaultSettingsRefreshDelayMs = 1000;

    explicit PanelPresenter(QObject* parent = nullptr);

    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    int settingsRefreshDelayMs() const { return m_settingsRefreshDelayMs; }
    void setSettingsRefreshDelayMs(int ms);
    bool keyboardNavigation() const { return m_keyboardNavigation; }
    void setKeyboardNavigation(bool on);

    // What a menu entry does to the model (every entry but the separator and unbind, which asks first).
    Q_INVOKABLE void chooseMenuEntry(int entry, QObject* model) const;

    // The back button and Esc: the screen the table gives as the way back; on the first screen, which has
    // none, the panel is put away.
    Q_INVOKABLE void goBack(QObject* model);
    // Puts the panel away, as a click beside it does.
    Q_INVOKABLE void dismiss();

    // The panel's refresh: the system state, and the permissions unless the model is a UI preview.
    Q_INVOKABLE void refresh(QObject* model) const;

    // Opens a web address (an install guide) in the desktop's browser; when the desktop cannot, the model's
    // error banner says so.
    Q_INVOKABLE void openUrl(const QString& url, QObject* model) const;
    // Opens an item's settings link (when it has one) and asks the model for a new snapshot a second later.
    Q_INVOKABLE void openSettings(const QString& url, QObject* model) const;
    Q_INVOKABLE void openLoginItemSettings();
    Q_INVOKABLE void requestQuit();

    // What opens links and pages; true when the desktop took it. Default: the desktop's own handler.
    using UrlOpener = std::function<bool(const QUrl&)>;
    void setUrlOpener(UrlOpener opener);

Q_SIGNALS:
    void reduceMotionChanged();
    void settingsRefreshDelayMsChanged();
    void keyboardNavigationChanged();
    // Esc on the first screen, or a click on the panel's shadow: the window that holds it may hide it.
    void dismissRequested();
    // The application became active again (the user came back to it).
    void becameActive();
    // The quit button was pressed; without a receiver the application quits directly.
    void quitRequested();
    // The login item needs approval in the desktop's settings; without a receiver the autostart folder opens.
    void loginItemSettingsRequested();

private:
    bool m_reduceMotion = false;
    int m_settingsRefreshDelayMs = defaultSettingsRefreshDelayMs;
    bool m_keyboardNavigation = false;
    UrlOpener m_urlOpener;
};

} // namespace VantorMac
