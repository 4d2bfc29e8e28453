/*
 * Works out what the panel shows from state passed in as arguments, keeping nothing between calls.
 * The current time is an argument too, so the same inputs give the same day count within one time
 * zone. Installation states feed three separate answers: whether pairing may start, whether setup
 * is needed, and what can be installed.
 */
#include "VantorMac/State/ModelDerivations.h"

namespace VantorMac::ModelDerivations {

QString formattedCode(const std::optional<QString>& code) {
    if (code) {
        // Characters, not UTF-16 units: a code of six CJK characters outside the BMP still splits 3 and 3.
        const QList<uint> characters = code->toUcs4();
        if (characters.size() == 6) {
            return QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()), 3) +
                   QLatin1Char(' ') +
                   QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData() + 3), 3);
        }
    }
    // No code at all and a code of any other length look the same to the user.
    return QStringLiteral("------");
}

bool canAllowPairing(bool isPairing, const DependencySnapshot& dependencies) {
    return !isPairing && dependencies.kivo.isAvailable() &&
           (dependencies.codex.isAvailable() || dependencies.claude.isAvailable());
}

bool needsSetup(const DependencySnapshot& dependencies) {
    const InstallationState* states[] = {&dependencies.kivo, &dependencies.codex, &dependencies.claude,
                                         &dependencies.git, &dependencies.commandLineTools};
    bool anyUnavailable = false;
    for (const InstallationState* state : states) {
        // One component still being checked settles the answer as no, even if another is already
        // known to be missing, so setup is not asked for on half a snapshot.
        if (state->kind() == InstallationState::Kind::checking)
            return false;
        anyUnavailable = anyUnavailable || !state->isAvailable();
    }
    return anyUnavailable;
}

// The order of the tests is the priority: pairing hides a needed setup, and a needed setup hides
// the binding, whatever the daemon does.
QString statusTitle(bool isPairing, bool needsSetup, bool credentialsExist, const DaemonState& daemonState) {
    if (isPairing)
        return QStringLiteral("等待手机绑定…");
    if (needsSetup)
        return QStringLiteral("需要完成设置");
    if (credentialsExist) {
        return daemonState.isUp() ? QStringLiteral("已绑定 · 在线") : QStringLiteral("已绑定 · 服务离线");
    }
    return QStringLiteral("尚未绑定手机");
}

QString accountFingerprintDisplay(const QString& fingerprint) {
    if (fingerprint.size() < 8)
        return fingerprint;
    // Characters after the eighth are dropped: "ABCDEF0123" shows as "ABCD·EF01".
    return fingerprint.left(4) + QChar(0x00B7) + fingerprint.mid(4, 4);
}

int wholeDaysBetween(const QDateTime& from, const QDateTime& to) {
    const QDateTime start = from.toLocalTime();
    const QDateTime end = to.toLocalTime();
    // Counts midnights crossed, which can be one too many. From 1 May 10:00 to 3 May 09:00 this
    // gives 2, but two days after the start is 10:00, past the end, so the loop takes it to 1.
    // With the times swapped, -2 becomes -1 in the same way.
    qint64 days = start.date().daysTo(end.date());
    // Calendar days between the dates, less one when the time of day has not come round yet.
    while (days > 0 && start.addDays(days) > end)
        --days;
    while (days < 0 && start.addDays(days) < end)
        ++days;
    return int(days);
}

QString boundDaysText(const std::optional<QDateTime>& boundSince, const QDateTime& now) {
    if (!boundSince || !boundSince->isValid())
        return {};
    const int days = wholeDaysBetween(*boundSince, now);
    // Also covers a binding time later than now, which gives zero or negative days.
    if (days < 1)
        return QStringLiteral("今天绑定");
    return QStringLiteral("已绑定 %1 天").arg(days);
}

bool needsPermissionAttention(const PermissionSnapshot& permissions) {
    const int required = permissions.requiredCount();
    // Two granted of three required gives true; nothing required gives false.
    return required >= 1 && permissions.grantedRequiredCount() < required;
}

QList<InstallableComponent> installableComponents(const DependencySnapshot& dependencies) {
    using Kind = InstallationState::Kind;
    QList<InstallableComponent> components;
    // Any state but available lists Kivo, an outdated version and one still being checked
    // included. The others are listed only when missing, so a Codex that merely lacks its login is
    // not installed again.
    if (!dependencies.kivo.isAvailable())
        components << InstallableComponent::kivo;
    if (dependencies.codex.kind() == Kind::missing)
        components << InstallableComponent::codex;
    if (dependencies.claude.kind() == Kind::missing)
        components << InstallableComponent::claude;
    if (dependencies.commandLineTools.kind() == Kind::missing)
        components << InstallableComponent::commandLineTools;
    return components;
}

} // namespace VantorMac::ModelDerivations
