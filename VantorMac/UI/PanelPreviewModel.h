#pragma once

// The panel's model for previews, the render tool and tests: the same state, notifications and derived
// values as the app's model (PanelModel), set directly instead of by probes, and operations that only record
// that they were called (copyCode() and clearError() also act on the state, as the panel expects).

#include "VantorMac/State/PanelModel.h"

#include <QImage>
#include <QStringList>

namespace VantorMac {

class PanelPreviewModel : public PanelModel {
    Q_OBJECT

public:
    explicit PanelPreviewModel(QObject* parent = nullptr);

    // Named states for previews and screenshots; false for an unknown name.
    bool applyPreviewState(const QString& name);
    static QStringList previewStateNames();
    // The popup the applied state shows over the panel ("moreMenu", "unbindDialog"; empty: none), for
    // PanelView::openPopup once the panel is loaded.
    QString previewPopup() const { return m_previewPopup; }

    // Helpers for building states.
    // The ten permission items with the first `grantedRequired` of the six required ones granted, and every
    // kind of action among the others (a consent to ask for, sub-items): for tests of each.
    static PermissionSnapshot fullPermissionSnapshot(int grantedRequired);
    // The ten items as a Linux desktop under Wayland reports them, with start at login on or off and git's
    // access known or not.
    static PermissionSnapshot linuxPermissionSnapshot(bool startsAtLogin, bool gitReady);
    static QImage qrPlaceholder(const QString& text);

    // The operations called so far, in order ("selectScreen:permissions", "copyCode", ...).
    QStringList calls;

    void selectScreen(Screen screen) override;
    void refreshSystemState() override;
    void refreshPermissions() override;
    void toggleLoginItem() override;
    void enableLoginItem() override;
    void requestAutomationAuthorization() override;
    void restartDaemon() override;
    void stopDaemon() override;
    void updateSleepAssertion() override;
    void requestPairing() override;
    void startPairing() override;
    void cancelPairing() override;
    void copyCode() override;
    void clearError() override;
    void confirmUnbind() override;
    void installComponents(const QList<InstallableComponent>& components) override;
    void installMissingComponents() override;
    void openLogs() override;
    void openTerminalLogin(const QString& command) override;

Q_SIGNALS:
    // An operation was recorded.
    void changed();

private:
    void record(const QString& call);

    QString m_previewPopup;
};

} // namespace VantorMac
