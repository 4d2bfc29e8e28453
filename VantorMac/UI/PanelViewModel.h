#pragma once

// What the panel shows, as QML reads it: every text, flag, tint (PanelLogic::Tint, coloured by the style) and
// row that PanelLogic decides for the model's present state. Each is a property that QML binds to directly
// and that notifies only when its value really changes; the decisions themselves live in PanelLogic, the
// actions in PanelPresenter.
//
// Lives on the main thread, beside the model it reads (a PanelModel: the app's VantorModel or a preview),
// which must outlive it or be reset first. Rows and maps carry plain values: texts, flags and the
// enumerations' numbers.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace VantorMac {

class PanelModel;

class PanelViewModel : public QObject {
    Q_OBJECT
    // ---- Panel shell ----
    // The model's screen as the screen table gives it: {name, qmlFile, standsAlone, hasBack}.
    Q_PROPERTY(QVariantMap screen MEMBER m_screen NOTIFY screenChanged)
    Q_PROPERTY(QString headerStatusLine MEMBER m_headerStatusLine NOTIFY headerStatusLineChanged)
    Q_PROPERTY(int statusColor MEMBER m_statusColor NOTIFY statusColorChanged)
    // {text, accessibilityLabel, opensSystemSettings}
    Q_PROPERTY(QVariantMap loginItemButton MEMBER m_loginItemButton NOTIFY loginItemButtonChanged)
    // One entry per menu line, in order: {entry, title, separator, destructive}.
    Q_PROPERTY(QVariantList menuEntries MEMBER m_menuEntries NOTIFY menuEntriesChanged)
    Q_PROPERTY(
        QString replaceAccountMessage MEMBER m_replaceAccountMessage NOTIFY replaceAccountMessageChanged)

    // ---- Status screen ----
    Q_PROPERTY(int statusBranch MEMBER m_statusBranch NOTIFY statusBranchChanged)
    Q_PROPERTY(QString boundSubtitle MEMBER m_boundSubtitle NOTIFY boundSubtitleChanged)
    // Empty while no permission needs attention.
    Q_PROPERTY(QString permissionHint MEMBER m_permissionHint NOTIFY permissionHintChanged)
    // Rows {symbol, label, value, tint} and dividers {divider: true}; the sleep row carries sleepSwitch.
    Q_PROPERTY(QVariantList statusCardRows MEMBER m_statusCardRows NOTIFY statusCardRowsChanged)
    // {title, icon, iconTint, detailKind, detailText, detailTint, url, loginCommand, showsText, showsAction,
    // isLink}
    Q_PROPERTY(QVariantList wizardRows MEMBER m_wizardRows NOTIFY wizardRowsChanged)

    // ---- Pairing card ----
    Q_PROPERTY(QStringList codeCharacters MEMBER m_codeCharacters NOTIFY codeCharactersChanged)
    Q_PROPERTY(
        QString codeAccessibilityLabel MEMBER m_codeAccessibilityLabel NOTIFY codeAccessibilityLabelChanged)
    Q_PROPERTY(QString countdownText MEMBER m_countdownText NOTIFY countdownTextChanged)

    // ---- Environment-check screen ----
    // {symbol, title, detail, tint, mark, markTint}
    Q_PROPERTY(QVariantList setupRows MEMBER m_setupRows NOTIFY setupRowsChanged)
    // The buttons' flags, and the component lists the two install buttons hand to the model.
    Q_PROPERTY(QVariantMap setupButtons MEMBER m_setupButtons NOTIFY setupButtonsChanged)
    Q_PROPERTY(QString kivoInstallTitle READ kivoInstallTitle CONSTANT)
    Q_PROPERTY(QString codexGuideUrl READ codexGuideUrl CONSTANT)
    Q_PROPERTY(QString claudeGuideUrl READ claudeGuideUrl CONSTANT)

    // ---- Permission screen ----
    // {progress, countText, title, subtitle}
    Q_PROPERTY(QVariantMap readiness MEMBER m_readiness NOTIFY readinessChanged)
    // {id, icon, title, detail, reason, stateText, settingsURL, subitems [{id, text, tint}], actionKind,
    // actionText, actionDark, actionIsLabel, labelTint, granted, requestsAuthorization, turnsOnInPlace}, each
    // section in the snapshot's order.
    Q_PROPERTY(QVariantList requiredPermissionRows MEMBER m_requiredPermissionRows NOTIFY
                   requiredPermissionRowsChanged)
    Q_PROPERTY(QVariantList optionalPermissionRows MEMBER m_optionalPermissionRows NOTIFY
                   optionalPermissionRowsChanged)

public:
    explicit PanelViewModel(QObject* parent = nullptr);

    // The model whose state is shown; every value follows it from now on. Null: the values stay as they are.
    void setModel(PanelModel* model);
    PanelModel* model() const { return m_model; }

    QString kivoInstallTitle() const;
    QString codexGuideUrl() const;
    QString claudeGuideUrl() const;

    // Our own Chinese texts as they are laid out: wrapping between phrases only.
    Q_INVOKABLE QString keepPhrasesTogether(const QString& text) const;

Q_SIGNALS:
    void screenChanged();
    void headerStatusLineChanged();
    void statusColorChanged();
    void loginItemButtonChanged();
    void menuEntriesChanged();
    void replaceAccountMessageChanged();
    void statusBranchChanged();
    void boundSubtitleChanged();
    void permissionHintChanged();
    void statusCardRowsChanged();
    void wizardRowsChanged();
    void codeCharactersChanged();
    void codeAccessibilityLabelChanged();
    void countdownTextChanged();
    void setupRowsChanged();
    void setupButtonsChanged();
    void readinessChanged();
    void requiredPermissionRowsChanged();
    void optionalPermissionRowsChanged();

private Q_SLOTS:
    // Decides every value afresh from the model and writes the ones that changed.
    void update();

private:
    QPointer<PanelModel> m_model;
    QList<QMetaObject::Connection> m_connections;

    QVariantMap m_screen;
    QString m_headerStatusLine;
    int m_statusColor = 0;
    QVariantMap m_loginItemButton;
    QVariantList m_menuEntries;
    QString m_replaceAccountMessage;
    int m_statusBranch = 0;
    QString m_boundSubtitle;
    QString m_permissionHint;
    QVariantList m_statusCardRows;
    QVariantList m_wizardRows;
    QStringList m_codeCharacters;
    QString m_codeAccessibilityLabel;
    QString m_countdownText;
    QVariantList m_setupRows;
    QVariantMap m_setupButtons;
    QVariantMap m_readiness;
    QVariantList m_requiredPermissionRows;
    QVariantList m_optionalPermissionRows;
};

} // namespace VantorMac
