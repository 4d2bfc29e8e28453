#pragma once

#include "VantorMac/Pairing/TerminalPairingRecords.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace VantorMac {

class DaemonControl;
class PanelModel;

// The binding side of the model: "access.key" and "settings.json" in the Kivo home folder, which the daemon
// reads too. Loads them into the model's state (bound or not, the account's fingerprint, since when, the
// machine id), writes what a pairing yields, and removes the credentials when the user unbinds.
class CredentialFileStore : public QObject {
public:
    // Sets a written file to owner-only access; false when the system refused.
    using FileProtector = std::function<bool(const QString& path)>;

    CredentialFileStore(PanelModel& state, QString kivoHomePath, QUrl serverURL, FileProtector protectFile,
                        DaemonControl& daemon);

    QString accessKeyPath() const;
    QString settingsPath() const;

    // Reads both files into the model's state.
    void loadCredentials();
    // "access.key" as it is now, or absent when it cannot be read: what a pairing compares against before
    // it writes.
    std::optional<QByteArray> readAccessKey() const;
    // Writes the settings, then "access.key". With a `baseline`, refuses (PairingPersistenceError) when
    // "access.key" no longer holds exactly it. Throws CredentialFileError when a file cannot be written or
    // protected.
    void writeCredentials(const TerminalPairingOutcome& outcome, const std::optional<QByteArray>& baseline);
    // Throws CredentialFileError.
    void persistSettings(const std::optional<QString>& machineID, const QUrl& serverURL);
    // Stops the daemon, also one the app did not start, then removes "access.key" (the settings stay).
    void confirmUnbind();

private:
    QCoro::Task<void> unbind();
    // Says in the log why "access.key" could not be used, once per cause.
    void reportUnusableCredentials(const QString& problem);

    PanelModel& m_state;
    QString m_kivoHomePath;
    QUrl m_serverURL;
    FileProtector m_protectFile;
    DaemonControl& m_daemon;
    QString m_reportedProblem; // the last cause logged; empty while the credentials are usable or absent
};

} // namespace VantorMac
