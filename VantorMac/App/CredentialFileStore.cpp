#include "VantorMac/App/CredentialFileStore.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/CredentialFiles.h"
#include "VantorMac/App/DaemonControl.h"
#include "VantorMac/App/ModelErrors.h"
#include "VantorMac/State/PanelModel.h"

#include "KivoKit/Support/AtomicFile.h"
#include "KivoKit/Support/SafeFile.h"
#include "KivoKit/Support/SecretBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace VantorMac {

namespace {

// The files sit in a folder the daemon (and anyone with the user's rights) writes too: only a regular file
// of a sane size is read, and never by blocking on a pipe or device put in its place.
std::optional<QByteArray> readIfPossible(const QString& path) {
    KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(path);
    if (!read.ok())
        return std::nullopt;
    return std::move(read.bytes);
}

void writeProtected(const QString& path, const QByteArray& bytes) {
    QString error;
    if (!KivoKit::AtomicFile::write(path, bytes, &error))
        throw CredentialFileError(
            QStringLiteral("Could not write %1: %2").arg(QFileInfo(path).fileName(), error));
}

} // namespace

CredentialFileStore::CredentialFileStore(PanelModel& state, QString kivoHomePath, QUrl serverURL,
                                         FileProtector protectFile, DaemonControl& daemon)
    : m_state(state), m_kivoHomePath(std::move(kivoHomePath)), m_serverURL(std::move(serverURL)),
      m_protectFile(std::move(protectFile)), m_daemon(daemon) {}

QString CredentialFileStore::accessKeyPath() const {
    return CredentialFiles::accessKeyPath(m_kivoHomePath);
}

QString CredentialFileStore::settingsPath() const {
    return m_kivoHomePath + QLatin1Char('/') + QLatin1String(CredentialFiles::settingsName);
}

void CredentialFileStore::loadCredentials() {
    m_state.setCredentialsExist(false);
    m_state.setAccountFingerprint(QString());
    m_state.setBoundSince(std::nullopt);

    KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(accessKeyPath());
    if (read.status == KivoKit::SafeFile::Status::missing) {
        m_reportedProblem.clear(); // simply not paired
        return;
    }
    if (!read.ok()) {
        reportUnusableCredentials(read.problem());
        return;
    }
    QString problem;
    const auto credentials = CredentialFiles::StoredCredentials::fromJson(read.bytes, &problem);
    KivoKit::wipeSecret(read.bytes);
    if (!credentials) {
        reportUnusableCredentials(problem);
        return;
    }
    if (const auto fingerprint = CredentialFiles::usableFingerprint(*credentials, &problem)) {
        m_state.setAccountFingerprint(*fingerprint);
        m_state.setCredentialsExist(true);
        m_reportedProblem.clear();
    } else {
        reportUnusableCredentials(problem);
    }
    if (m_state.credentialsExist()) {
        // Linux file systems do not always record a birth time; the file is only ever replaced whole, so its
        // modification time is the time of the last pairing as well.
        const QFileInfo info(accessKeyPath());
        QDateTime created = info.birthTime();
        if (!created.isValid())
            created = info.lastModified();
        m_state.setBoundSince(created.isValid() ? std::optional<QDateTime>(created) : std::nullopt);
    }

    const std::optional<QByteArray> settings = readIfPossible(settingsPath());
    if (!settings)
        return;
    if (const auto machineID = CredentialFiles::storedMachineID(*settings))
        m_state.setMachineID(machineID->value_or(QString()));
}

std::optional<QByteArray> CredentialFileStore::readAccessKey() const {
    return readIfPossible(accessKeyPath());
}

void CredentialFileStore::writeCredentials(const TerminalPairingOutcome& outcome,
                                           const std::optional<QByteArray>& baseline) {
    // The folder holds the account's credentials: private from the start.
    if (!KivoKit::SafeFile::createFolders(m_kivoHomePath))
        throw CredentialFileError(QStringLiteral("Could not create the folder %1.").arg(m_kivoHomePath));

    std::optional<QByteArray> current = readIfPossible(accessKeyPath());
    if (baseline && current != baseline) {
        if (current)
            KivoKit::wipeSecret(*current);
        throw PairingPersistenceError(PairingPersistenceError::Code::concurrentCredentialsChanged);
    }
    if (current)
        KivoKit::wipeSecret(*current);

    QByteArray json = CredentialFiles::credentialsJson(outcome);
    // The settings go first: the daemon must never find new credentials next to the old server URL.
    const QString machineID = m_state.machineID();
    try {
        persistSettings(machineID.isEmpty() ? std::nullopt : std::optional<QString>(machineID), m_serverURL);
        writeProtected(accessKeyPath(), json);
    } catch (...) {
        KivoKit::wipeSecret(json);
        throw;
    }
    KivoKit::wipeSecret(json);
    if (!m_protectFile(accessKeyPath())) {
        // The new file is in place: show what is on disk now rather than the state before the pairing.
        loadCredentials();
        throw CredentialFileError(QStringLiteral("Could not protect access.key."));
    }
}

void CredentialFileStore::persistSettings(const std::optional<QString>& machineID, const QUrl& serverURL) {
    const KivoKit::SafeFile::Read existing = KivoKit::SafeFile::read(settingsPath());
    // A file that exists but cannot be read is not ours to replace: the daemon's own keys would be lost.
    if (!existing.ok() && existing.status != KivoKit::SafeFile::Status::missing)
        throw CredentialFileError(QStringLiteral("Could not read settings.json."));
    const QByteArray merged = CredentialFiles::mergedSettingsJson(
        existing.ok() ? std::optional<QByteArray>(existing.bytes) : std::nullopt,
        serverURL.toString(QUrl::FullyEncoded), machineID);
    writeProtected(settingsPath(), merged);
    if (!m_protectFile(settingsPath()))
        throw CredentialFileError(QStringLiteral("Could not protect settings.json."));
}

void CredentialFileStore::reportUnusableCredentials(const QString& problem) {
    // Once per cause: the reason, never the content.
    if (problem == m_reportedProblem)
        return;
    m_reportedProblem = problem;
    qCWarning(lcCredentials).noquote()
        << "access.key holds no usable credentials, so the app is not paired:" << problem;
}

void CredentialFileStore::confirmUnbind() {
    unbind();
}

QCoro::Task<void> CredentialFileStore::unbind() {
    QPointer<CredentialFileStore> self(this);
    m_daemon.setDaemonOwned(false);
    co_await m_daemon.stop(true);
    if (!self)
        co_return;
    QFile::remove(accessKeyPath());
    loadCredentials();
    m_state.appendActivity(QStringLiteral("已解除绑定并停止服务"));
}

} // namespace VantorMac
