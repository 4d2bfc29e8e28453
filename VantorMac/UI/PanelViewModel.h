#pragma once

// What the panel shows, as QML reads it: every text, flag, tint (PanelLogic::Tint, coloured by the style),
// row and action (PanelLogic::Action, carried out by PanelPresenter) that PanelLogic decides for the model's
// present state. QML reads nothing else of the model. Each value is a typed property that notifies only when
// it really changes; the rows are lists whose unchanged rows stay as they are (PanelRowList.h). The decisions
// themselves live in PanelLogic.
//
// Lives on the main thread, beside the model it reads (a PanelModel: the app's VantorModel or a preview),
// which must outlive it or be reset first.

#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelRowList.h"
#include "VantorMac/UI/PanelRows.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <utility>

namespace VantorMac {

class PanelModel;

class PanelViewModel : public QObject {
    Q_OBJECT
    // ---- Panel shell ----
    Q_PROPERTY(VantorMac::ScreenView screen READ screen NOTIFY screenChanged)
    // Every screen, the first one first (ScreenView each).
    Q_PROPERTY(QVariantList screens READ screens CONSTANT)
    Q_PROPERTY(QString headerStatusLine READ headerStatusLine NOTIFY headerStatusLineChanged)
    Q_PROPERTY(VantorMac::PanelLogic::Tint statusColor READ statusColor NOTIFY statusColorChanged)
    // The header's spinner: an install or another long operation runs.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The error banner shows while the model holds an error, even an empty one.
    Q_PROPERTY(bool errorShown READ errorShown NOTIFY errorShownChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(VantorMac::PanelLogic::LoginItemButton loginItemButton READ loginItemButton NOTIFY
                   loginItemButtonChanged)
    Q_PROPERTY(VantorMac::PanelRowListBase* menuRows READ menuRows CONSTANT)
    // The replace-account question is asked while this holds.
    Q_PROPERTY(bool replaceAccountPending READ replaceAccountPending NOTIFY replaceAccountPendingChanged)
    Q_PROPERTY(QString replaceAccountMessage READ replaceAccountMessage NOTIFY replaceAccountMessageChanged)

    // ---- Status screen ----
    Q_PROPERTY(VantorMac::PanelLogic::StatusBranch statusBranch READ statusBranch NOTIFY statusBranchChanged)
    Q_PROPERTY(bool allowPairingEnabled READ allowPairingEnabled NOTIFY allowPairingEnabledChanged)
    Q_PROPERTY(QString boundSubtitle READ boundSubtitle NOTIFY boundSubtitleChanged)
    // Empty while no permission needs attention.
    Q_PROPERTY(QString permissionHint READ permissionHint NOTIFY permissionHintChanged)
    Q_PROPERTY(VantorMac::PanelRowListBase* statusCardRows READ statusCardRows CONSTANT)
    Q_PROPERTY(VantorMac::PanelRowListBase* wizardRows READ wizardRows CONSTANT)
    Q_PROPERTY(bool installMissingShown READ installMissingShown NOTIFY installMissingShownChanged)
    Q_PROPERTY(bool installMissingEnabled READ installMissingEnabled NOTIFY installMissingEnabledChanged)

    // ---- Pairing card ----
    Q_PROPERTY(QImage qrImage READ qrImage NOTIFY qrImageChanged)
    Q_PROPERTY(bool codeUnavailable READ codeUnavailable NOTIFY codeUnavailableChanged)
    // "已复制" shows: the code was just copied, and there is a code.
    Q_PROPERTY(bool copiedShown READ copiedShown NOTIFY copiedShownChanged)
    Q_PROPERTY(QStringList codeCharacters READ codeCharacters NOTIFY codeCharactersChanged)
    Q_PROPERTY(
        QString codeAccessibilityLabel READ codeAccessibilityLabel NOTIFY codeAccessibilityLabelChanged)
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownTextChanged)

    // ---- Environment-check screen ----
    Q_PROPERTY(VantorMac::PanelRowListBase* setupRows READ setupRows CONSTANT)
    Q_PROPERTY(VantorMac::PanelLogic::SetupButtons setupButtons READ setupButtons NOTIFY setupButtonsChanged)
    Q_PROPERTY(QString kivoInstallTitle READ kivoInstallTitle CONSTANT)

    // ---- Permission screen ----
    Q_PROPERTY(VantorMac::PanelLogic::Readiness readiness READ readiness NOTIFY readinessChanged)
    // Each section in the snapshot's order.
    Q_PROPERTY(VantorMac::PanelRowListBase* requiredPermissionRows READ requiredPermissionRows CONSTANT)
    Q_PROPERTY(VantorMac::PanelRowListBase* optionalPermissionRows READ optionalPermissionRows CONSTANT)

public:
    explicit PanelViewModel(QObject* parent = nullptr);

    // The model whose state is shown; every value follows it from now on. Null: the values stay as they are.
    void setModel(PanelModel* model);

    const ScreenView& screen() const { return m_screen; }
    static QVariantList screens();
    const QString& headerStatusLine() const { return m_headerStatusLine; }
    PanelLogic::Tint statusColor() const { return m_statusColor; }
    bool busy() const { return m_busy; }
    bool errorShown() const { return m_errorShown; }
    const QString& errorText() const { return m_errorText; }
    const PanelLogic::LoginItemButton& loginItemButton() const { return m_loginItemButton; }
    PanelRowList<MenuRow>* menuRows() { return &m_menuRows; }
    bool replaceAccountPending() const { return m_replaceAccountPending; }
    const QString& replaceAccountMessage() const { return m_replaceAccountMessage; }

    PanelLogic::StatusBranch statusBranch() const { return m_statusBranch; }
    bool allowPairingEnabled() const { return m_allowPairingEnabled; }
    const QString& boundSubtitle() const { return m_boundSubtitle; }
    const QString& permissionHint() const { return m_permissionHint; }
    PanelRowList<StatusCardRow>* statusCardRows() { return &m_statusCardRows; }
    PanelRowList<WizardRow>* wizardRows() { return &m_wizardRows; }
    bool installMissingShown() const { return m_installMissingShown; }
    bool installMissingEnabled() const { return m_installMissingEnabled; }

    const QImage& qrImage() const { return m_qrImage; }
    bool codeUnavailable() const { return m_codeUnavailable; }
    bool copiedShown() const { return m_copiedShown; }
    const QStringList& codeCharacters() const { return m_codeCharacters; }
    const QString& codeAccessibilityLabel() const { return m_codeAccessibilityLabel; }
    const QString& countdownText() const { return m_countdownText; }

    PanelRowList<SetupRow>* setupRows() { return &m_setupRows; }
    const PanelLogic::SetupButtons& setupButtons() const { return m_setupButtons; }
    QString kivoInstallTitle() const;

    const PanelLogic::Readiness& readiness() const { return m_readiness; }
    PanelRowList<PermissionRow>* requiredPermissionRows() { return &m_requiredPermissionRows; }
    PanelRowList<PermissionRow>* optionalPermissionRows() { return &m_optionalPermissionRows; }

    // Our own Chinese texts as they are laid out: wrapping between phrases only.
    Q_INVOKABLE QString keepPhrasesTogether(const QString& text) const;

Q_SIGNALS:
    void screenChanged();
    void headerStatusLineChanged();
    void statusColorChanged();
    void busyChanged();
    void errorShownChanged();
    void errorTextChanged();
    void loginItemButtonChanged();
    void replaceAccountPendingChanged();
    void replaceAccountMessageChanged();
    void statusBranchChanged();
    void allowPairingEnabledChanged();
    void boundSubtitleChanged();
    void permissionHintChanged();
    void installMissingShownChanged();
    void installMissingEnabledChanged();
    void qrImageChanged();
    void codeUnavailableChanged();
    void copiedShownChanged();
    void codeCharactersChanged();
    void codeAccessibilityLabelChanged();
    void countdownTextChanged();
    void setupButtonsChanged();
    void readinessChanged();

private Q_SLOTS:
    // Decides every value afresh from the model and writes the ones that changed.
    void update();

private:
    template <typename T> void assign(T& field, T value, void (PanelViewModel::*changed)()) {
        if (field == value)
            return;
        field = std::move(value);
        Q_EMIT(this->*changed)();
    }

    QPointer<PanelModel> m_model;
    QList<QMetaObject::Connection> m_connections;

    ScreenView m_screen;
    QString m_headerStatusLine;
    PanelLogic::Tint m_statusColor = PanelLogic::Tint::secondary;
    bool m_busy = false;
    bool m_errorShown = false;
    QString m_errorText;
    PanelLogic::LoginItemButton m_loginItemButton;
    PanelRowList<MenuRow> m_menuRows;
    bool m_replaceAccountPending = false;
    QString m_replaceAccountMessage;

    PanelLogic::StatusBranch m_statusBranch = PanelLogic::StatusBranch::unpaired;
    bool m_allowPairingEnabled = false;
    QString m_boundSubtitle;
    QString m_permissionHint;
    PanelRowList<StatusCardRow> m_statusCardRows;
    PanelRowList<WizardRow> m_wizardRows;
    bool m_installMissingShown = false;
    bool m_installMissingEnabled = false;

    QImage m_qrImage;
    bool m_codeUnavailable = false;
    bool m_copiedShown = false;
    QStringList m_codeCharacters;
    QString m_codeAccessibilityLabel;
    QString m_countdownText;

    PanelRowList<SetupRow> m_setupRows;
    PanelLogic::SetupButtons m_setupButtons;

    PanelLogic::Readiness m_readiness;
    PanelRowList<PermissionRow> m_requiredPermissionRows;
    PanelRowList<PermissionRow> m_optionalPermissionRows;
};

} // namespace VantorMac
