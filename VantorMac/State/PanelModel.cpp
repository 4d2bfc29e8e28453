/*
 * Holds the panel's state and announces its changes. Each setter but the QR image's hands its
 * field, the new value and the change signal to assign(). Derived values are computed afresh from
 * the state whenever they are read; the copy in m_derived serves only as the baseline that
 * updateDerived() compares with to decide which derived signals to emit. The first dependency and
 * permission snapshots are tracked apart, so that their arrival can be announced once both are in.
 */
#include "VantorMac/State/PanelModel.h"

#include "VantorMac/State/ModelDerivations.h"

#include <utility>

namespace VantorMac {

PanelModel::PanelModel(WallClock wallClock, QObject* parent)
    : QObject(parent), m_wallClock(std::move(wallClock)) {
    // An empty function would throw when now() calls it, so the system clock takes its place.
    if (!m_wallClock)
        m_wallClock = [] {
            return QDateTime::currentDateTime();
        };
    // Must come after the clock is settled, since the bound-days text calls now(). It sets the
    // baseline without emitting, so that the first update reports only real differences from the
    // initial state.
    m_derived = computeDerived();
}

PanelModel::~PanelModel() = default;

QDateTime PanelModel::now() const {
    return m_wallClock();
}

// ---- Writing the state ----

void PanelModel::setScreen(Screen screen) {
    assign(m_screen, screen, &PanelModel::screenChanged);
}
void PanelModel::setCredentialsExist(bool on) {
    assign(m_credentialsExist, on, &PanelModel::credentialsExistChanged);
}
void PanelModel::setAccountFingerprint(QString fingerprint) {
    assign(m_accountFingerprint, std::move(fingerprint), &PanelModel::accountFingerprintChanged);
}
void PanelModel::setIsPairing(bool on) {
    assign(m_isPairing, on, &PanelModel::isPairingChanged);
}
void PanelModel::setAccountReplacementPending(bool pending) {
    assign(m_isAccountReplacementPending, pending, &PanelModel::isAccountReplacementPendingChanged);
}
void PanelModel::setPairingCode(std::optional<QString> code) {
    assign(m_pairingCode, std::move(code), &PanelModel::pairingCodeChanged);
}
void PanelModel::setPairingURL(std::optional<QString> url) {
    assign(m_pairingURL, std::move(url), &PanelModel::pairingURLChanged);
}
void PanelModel::setQrImage(QImage image) {
    // Images compare by identity, not by pixels: a new QR code of the same text is still a new image.
    if (m_qrImage.cacheKey() == image.cacheKey() || (m_qrImage.isNull() && image.isNull()))
        return;
    // Stored before the signal goes out, so that a slot reading the image back gets the new one.
    m_qrImage = std::move(image);
    Q_EMIT qrImageChanged();
    updateDerived();
}
void PanelModel::setPairingExpiresAt(QDateTime at) {
    assign(m_pairingExpiresAt, std::move(at), &PanelModel::pairingExpiresAtChanged);
}
void PanelModel::setSecondsRemaining(int seconds) {
    assign(m_secondsRemaining, seconds, &PanelModel::secondsRemainingChanged);
}
void PanelModel::setCodeUnavailable(bool on) {
    assign(m_codeUnavailable, on, &PanelModel::codeUnavailableChanged);
}
void PanelModel::setErrorMessage(std::optional<QString> message) {
    assign(m_errorMessage, std::move(message), &PanelModel::errorMessageChanged);
}
void PanelModel::setStatusMessage(QString message) {
    assign(m_statusMessage, std::move(message), &PanelModel::statusMessageChanged);
}
void PanelModel::setCopied(bool on) {
    assign(m_copied, on, &PanelModel::copiedChanged);
}
void PanelModel::setDaemonState(DaemonState state) {
    assign(m_daemonState, std::move(state), &PanelModel::daemonStateChanged);
}
void PanelModel::setActiveSessionCount(std::optional<int> count) {
    assign(m_activeSessionCount, count, &PanelModel::activeSessionCountChanged);
}
void PanelModel::setMachineID(QString id) {
    assign(m_machineID, std::move(id), &PanelModel::machineIDChanged);
}
void PanelModel::setDependencies(DependencySnapshot snapshot) {
    assign(m_dependencies, std::move(snapshot), &PanelModel::dependenciesChanged);
    // Comes after the assignment, so that whoever hears firstReadingsCame finds the snapshot in
    // place. It runs even when the snapshot equals the one already held: an unchanged reading is
    // still a reading.
    noteRead(m_dependenciesRead);
}
void PanelModel::setPermissions(PermissionSnapshot snapshot) {
    assign(m_permissions, std::move(snapshot), &PanelModel::permissionsChanged);
    noteRead(m_permissionsRead);
}
void PanelModel::noteRead(bool& read) {
    // The exchange sets the flag and yields its old value, so hasFirstReadings() already counts
    // this reading. With permissions, dependencies and permissions arriving in that order, the
    // signal goes out at the second call only: the first finds the other flag unset, the third
    // finds its own already set.
    if (!std::exchange(read, true) && hasFirstReadings())
        Q_EMIT firstReadingsCame();
}
void PanelModel::setLoginItem(LoginItemStatus status) {
    assign(m_loginItem, std::move(status), &PanelModel::loginItemChanged);
}
void PanelModel::setPreventSleep(bool on) {
    assign(m_preventSleep, on, &PanelModel::preventSleepChanged);
}
void PanelModel::setIsWorking(bool on) {
    assign(m_isWorking, on, &PanelModel::isWorkingChanged);
}
void PanelModel::setBoundSince(std::optional<QDateTime> since) {
    assign(m_boundSince, std::move(since), &PanelModel::boundSinceChanged);
}
void PanelModel::setUiPreviewEnabled(bool on) {
    assign(m_uiPreviewEnabled, on, &PanelModel::uiPreviewEnabledChanged);
}

void PanelModel::appendActivity(const QString& text) {
    // Edits a copy, so that assign() gets the old list in the member and the new one beside it.
    QStringList lines = m_recentActivity;
    // The newest line stands first, as in "09:05:07 · text", so the trimming below takes the
    // oldest from the end.
    lines.prepend(now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" \u00B7 ") + text);
    while (lines.size() > activityLogLength)
        lines.removeLast();
    assign(m_recentActivity, lines, &PanelModel::recentActivityChanged);
}

// ---- QML views of the optionals ----

QVariant PanelModel::pairingCodeValue() const {
    // An invalid QVariant reaches QML as undefined, which keeps "no code" apart from an empty
    // code. The other optionals below follow the same pattern.
    return m_pairingCode ? QVariant(*m_pairingCode) : QVariant();
}
QVariant PanelModel::pairingURLValue() const {
    return m_pairingURL ? QVariant(*m_pairingURL) : QVariant();
}
QVariant PanelModel::errorMessageValue() const {
    return m_errorMessage ? QVariant(*m_errorMessage) : QVariant();
}
QVariant PanelModel::activeSessionCountValue() const {
    // A count of 0 stays a valid number, distinct from an unknown count.
    return m_activeSessionCount ? QVariant(*m_activeSessionCount) : QVariant();
}
QVariant PanelModel::boundSinceValue() const {
    return m_boundSince ? QVariant(*m_boundSince) : QVariant();
}

// ---- Derived values ----

QString PanelModel::formattedCode() const {
    return ModelDerivations::formattedCode(m_pairingCode);
}
bool PanelModel::canAllowPairing() const {
    return ModelDerivations::canAllowPairing(m_isPairing, m_dependencies);
}
QString PanelModel::statusTitle() const {
    // Takes needsSetup() as an input, so a new dependency snapshot can change the title as well as
    // the setup flag.
    return ModelDerivations::statusTitle(m_isPairing, needsSetup(), m_credentialsExist, m_daemonState);
}
bool PanelModel::needsSetup() const {
    return ModelDerivations::needsSetup(m_dependencies);
}
QString PanelModel::accountFingerprintDisplay() const {
    return ModelDerivations::accountFingerprintDisplay(m_accountFingerprint);
}
QString PanelModel::boundDaysText() const {
    // Depends on the clock as well as the state: a day that passes alters the text read here, but
    // its signal waits for the next updateDerived().
    return ModelDerivations::boundDaysText(m_boundSince, now());
}
bool PanelModel::needsPermissionAttention() const {
    return ModelDerivations::needsPermissionAttention(m_permissions);
}
bool PanelModel::hasInstallableComponents() const {
    return !ModelDerivations::installableComponents(m_dependencies).isEmpty();
}
bool PanelModel::hasFirstReadings() const {
    return m_dependenciesRead && m_permissionsRead;
}

// Goes through the public getters, so the values compared for signals are worked out just as those
// a reader gets.
PanelModel::Derived PanelModel::computeDerived() const {
    Derived derived;
    derived.formattedCode = formattedCode();
    derived.canAllowPairing = canAllowPairing();
    derived.statusTitle = statusTitle();
    derived.needsSetup = needsSetup();
    derived.accountFingerprintDisplay = accountFingerprintDisplay();
    derived.boundDaysText = boundDaysText();
    derived.needsPermissionAttention = needsPermissionAttention();
    derived.hasInstallableComponents = hasInstallableComponents();
    return derived;
}

void PanelModel::updateDerived() {
    const Derived next = computeDerived();
    // The new baseline is in place before any signal goes out. A slot that changes the model and
    // so comes back here compares with the current values, while this call goes on with its own
    // local copies.
    const Derived previous = std::exchange(m_derived, next);
    if (previous.formattedCode != next.formattedCode)
        Q_EMIT formattedCodeChanged();
    // When pairing starts on a machine that could allow it, this goes from true to false and the
    // title below changes too, each with its own signal; derived values that stay equal emit
    // nothing.
    if (previous.canAllowPairing != next.canAllowPairing)
        Q_EMIT canAllowPairingChanged();
    if (previous.statusTitle != next.statusTitle)
        Q_EMIT statusTitleChanged();
    if (previous.needsSetup != next.needsSetup)
        Q_EMIT needsSetupChanged();
    if (previous.accountFingerprintDisplay != next.accountFingerprintDisplay)
        Q_EMIT accountFingerprintDisplayChanged();
    if (previous.boundDaysText != next.boundDaysText)
        Q_EMIT boundDaysTextChanged();
    if (previous.needsPermissionAttention != next.needsPermissionAttention)
        Q_EMIT needsPermissionAttentionChanged();
    // A further derived value needs a field in Derived, a line in computeDerived() and a
    // comparison here; without the comparison its change would go unannounced.
    if (previous.hasInstallableComponents != next.hasInstallableComponents)
        Q_EMIT hasInstallableComponentsChanged();
}

} // namespace VantorMac
