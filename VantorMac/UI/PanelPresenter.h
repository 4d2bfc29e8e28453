#pragma once

// What the panel's controls do. Every control names its action (PanelLogic::Action) and hands it to
// perform(), which is the one place that turns an action into model operations, a link or page opened by the
// desktop, a part of the panel opened (the menu, the unbind question) or quitting. Beside it: the panel's
// refresh, and the settings its behaviour depends on. What the panel shows comes from PanelViewModel.
//
// Lives on the main thread with the model it acts on, which must outlive it or be reset first.

#include "VantorMac/UI/PanelLogic.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

namespace VantorMac {

class PanelModel;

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

    // The model the actions operate on. Null: every action does nothing.
    void setModel(PanelModel* model);

    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    int settingsRefreshDelayMs() const { return m_settingsRefreshDelayMs; }
    void setSettingsRefreshDelayMs(int ms);
    bool keyboardNavigation() const { return m_keyboardNavigation; }
    void setKeyboardNavigation(bool on);

    // Carries out what a control does. `item` is the id of the permission row whose button it is, for the
    // actions of the permission rows; the other actions take nothing.
    Q_INVOKABLE void perform(VantorMac::PanelLogic::Action action, const QString& item = QString());

    // The back button and Esc: the screen the table gives as the way back; on the first screen, which has
    // none, the panel is put away.
    void goBack();
    // Puts the panel away, as a click beside it does.
    Q_INVOKABLE void dismiss();
    // The panel's refresh: the system state, and the permissions unless the model is a UI preview.
    void refresh();
    void requestQuit();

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
    // Parts of the panel itself that a control opens.
    void menuRequested();
    void unbindQuestionRequested();

private:
    // Opens a web address (an install guide) in the desktop's browser; when the desktop cannot, the model's
    // error banner says so.
    void openUrl(const QString& url);
    // Opens a permission's settings page (when it has one) and reads the permissions again a little later.
    void openPermissionSettings(const QString& item);
    void openLoginItemSettings();

    QPointer<PanelModel> m_model;
    bool m_reduceMotion = false;
    int m_settingsRefreshDelayMs = defaultSettingsRefreshDelayMs;
    bool m_keyboardNavigation = false;
    UrlOpener m_urlOpener;
};

} // namespace VantorMac
