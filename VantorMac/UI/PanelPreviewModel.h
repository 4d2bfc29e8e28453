#pragma once

// A stand-in for VantorModel with the same property and operation names, for previews, the render tool and
// tests. Every property is plain and settable; the derived values are computed from them the simple way.
// Operations only record that they were called (and copyCode() marks the code as copied).

#include <QImage>
#include <QObject>
#include <QStringList>
#include <QVariant>

namespace VantorMac {

class PanelPreviewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString screen MEMBER screen NOTIFY changed)
    Q_PROPERTY(bool credentialsExist MEMBER credentialsExist NOTIFY changed)
    Q_PROPERTY(QString accountFingerprint MEMBER accountFingerprint NOTIFY changed)
    Q_PROPERTY(bool isPairing MEMBER isPairing NOTIFY changed)
    Q_PROPERTY(bool isAccountReplacementPending MEMBER isAccountReplacementPending NOTIFY changed)
    Q_PROPERTY(QVariant pairingCode MEMBER pairingCode NOTIFY changed)
    Q_PROPERTY(QImage qrImage MEMBER qrImage NOTIFY changed)
    Q_PROPERTY(int secondsRemaining MEMBER secondsRemaining NOTIFY changed)
    Q_PROPERTY(bool codeUnavailable MEMBER codeUnavailable NOTIFY changed)
    Q_PROPERTY(QVariant errorMessage MEMBER errorMessage NOTIFY changed)
    Q_PROPERTY(QString statusMessage MEMBER statusMessage NOTIFY changed)
    Q_PROPERTY(bool copied MEMBER copied NOTIFY changed)
    Q_PROPERTY(QString daemonState MEMBER daemonState NOTIFY changed)
    Q_PROPERTY(QVariant activeSessionCount MEMBER activeSessionCount NOTIFY changed)
    Q_PROPERTY(QVariantMap dependencies MEMBER dependencies NOTIFY changed)
    Q_PROPERTY(QVariantMap permissions MEMBER permissions NOTIFY changed)
    Q_PROPERTY(QString loginItem MEMBER loginItem NOTIFY changed)
    Q_PROPERTY(bool preventSleep MEMBER preventSleep NOTIFY changed)
    Q_PROPERTY(bool isWorking MEMBER isWorking NOTIFY changed)
    Q_PROPERTY(bool uiPreviewEnabled MEMBER uiPreviewEnabled NOTIFY changed)
    Q_PROPERTY(QString boundDaysText MEMBER boundDaysText NOTIFY changed)
    Q_PROPERTY(QStringList calls MEMBER calls NOTIFY changed)

    Q_PROPERTY(QString formattedCode READ formattedCode NOTIFY changed)
    Q_PROPERTY(bool canAllowPairing READ canAllowPairing NOTIFY changed)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(bool needsSetup READ needsSetup NOTIFY changed)
    Q_PROPERTY(QString accountFingerprintDisplay READ accountFingerprintDisplay NOTIFY changed)
    Q_PROPERTY(bool needsPermissionAttention READ needsPermissionAttention NOTIFY changed)
    Q_PROPERTY(bool hasInstallableComponents READ hasInstallableComponents NOTIFY changed)

public:
    explicit PanelPreviewModel(QObject* parent = nullptr);

    // Named states for previews and screenshots; false for an unknown name.
    bool applyPreviewState(const QString& name);
    static QStringList previewStateNames();

    QString formattedCode() const;
    bool canAllowPairing() const;
    QString statusTitle() const;
    bool needsSetup() const;
    QString accountFingerprintDisplay() const;
    bool needsPermissionAttention() const;
    bool hasInstallableComponents() const;

    Q_INVOKABLE void selectScreen(const QString& screen);
    Q_INVOKABLE void refreshSystemState();
    Q_INVOKABLE void refreshPermissions();
    Q_INVOKABLE void toggleLoginItem();
    Q_INVOKABLE void requestAutomationAuthorization();
    Q_INVOKABLE void restartDaemon();
    Q_INVOKABLE void stopDaemon();
    Q_INVOKABLE void updateSleepAssertion();
    Q_INVOKABLE void requestPairing();
    Q_INVOKABLE void startPairing();
    Q_INVOKABLE void cancelPairing();
    Q_INVOKABLE void copyCode();
    Q_INVOKABLE void clearError();
    Q_INVOKABLE void confirmUnbind();
    Q_INVOKABLE void installComponents(const QStringList& components);
    Q_INVOKABLE void installMissingComponents();
    Q_INVOKABLE void openLogs();
    Q_INVOKABLE void openTerminalLogin(const QString& command);

    // Helpers for building states.
    static QVariantMap installState(const QString& state, const QString& version = {});
    static QVariantMap fullPermissionSnapshot(int grantedRequired);
    static QImage qrPlaceholder(const QString& text);
    void setDependencies(const QString& kivo, const QString& codex, const QString& claude, const QString& git,
                         const QString& commandLineTools);

    QString screen = QStringLiteral("status");
    bool credentialsExist = false;
    QString accountFingerprint;
    bool isPairing = false;
    bool isAccountReplacementPending = false;
    QVariant pairingCode;
    QImage qrImage;
    int secondsRemaining = 0;
    bool codeUnavailable = false;
    QVariant errorMessage;
    QString statusMessage;
    bool copied = false;
    QString daemonState = QStringLiteral("stopped");
    QVariant activeSessionCount;
    QVariantMap dependencies;
    QVariantMap permissions;
    QString loginItem = QStringLiteral("disabled");
    bool preventSleep = true;
    bool isWorking = false;
    bool uiPreviewEnabled = true;
    QString boundDaysText;
    QStringList calls;

Q_SIGNALS:
    void changed();

private:
    void record(const QString& call);
    QString componentState(const QString& name) const;
};

} // namespace VantorMac
