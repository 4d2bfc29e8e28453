#pragma once

#include "VantorMac/State/DaemonState.h"
#include "VantorMac/State/InstallationState.h"
#include "VantorMac/State/PermissionSnapshot.h"
#include "VantorMac/State/Values.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The values the model derives for the panel, as plain functions of the model's state.
namespace VantorMac::ModelDerivations {

// "ABC 123" for a code of exactly six characters, else "------".
QString formattedCode(const std::optional<QString>& code);
bool canAllowPairing(bool isPairing, const DependencySnapshot& dependencies);
bool needsSetup(const DependencySnapshot& dependencies);
QString statusTitle(bool isPairing, bool needsSetup, bool credentialsExist, const DaemonState& daemonState);
// "ABCD·EF01" for a fingerprint of at least 8 characters; shorter ones unchanged.
QString accountFingerprintDisplay(const QString& fingerprint);
// Whole days elapsed between the two local times by the calendar (23 hours: 0 days).
int wholeDaysBetween(const QDateTime& from, const QDateTime& to);
QString boundDaysText(const std::optional<QDateTime>& boundSince, const QDateTime& now);
bool needsPermissionAttention(const PermissionSnapshot& permissions);
// What "install missing" installs, in install order: the Kivo CLI unless available, the others when missing.
QList<InstallableComponent> installableComponents(const DependencySnapshot& dependencies);

} // namespace VantorMac::ModelDerivations
