#pragma once

// Session control: the encrypted procedure calls that answer an agent, end or interrupt it, and start, stop,
// resume or browse on one of the user's machines. Each call is one RPC through the realtime transport with
// the session's or machine's keys from the account mirror, looked up once before the call; none changes
// anything locally. Private to the sync library and its tests.

#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace KivoKit {

class SyncAccountMirror;
class SyncRealtimeTransport;

class SyncSessionControl {
public:
    // `mirror` must outlive the control.
    SyncSessionControl(const SyncAccountMirror& mirror, std::shared_ptr<SyncRealtimeTransport> realtime);

    QCoro::Task<void> approve(QString sessionId, QString requestId, SyncPermissionDecision decision);
    QCoro::Task<void> answerCommunication(QString sessionId, QString communicationId,
                                          std::map<QString, AgentQuestionAnswer> answers, QString kind);
    QCoro::Task<void> killSession(QString sessionId);
    QCoro::Task<void> abort(QString sessionId);
    QCoro::Task<SpawnResult> spawnSession(QString machineId, QString directory, SyncAgent agent,
                                          std::optional<QString> permissionMode,
                                          std::optional<QString> modelMode,
                                          std::optional<QString> effortLevel,
                                          bool approvedNewDirectoryCreation);
    QCoro::Task<void> stopSession(QString machineId, QString sessionId);
    QCoro::Task<SpawnResult> resumeSession(QString machineId, QString sessionId, SessionAgentModes modes);
    QCoro::Task<QList<MachineDirectoryEntry>> listDirectory(QString machineId, QString path);

private:
    static SpawnResult decodeSpawn(const QByteArray& answer);
    QByteArray resumeRequestBody(const QString& machineId, const QString& sessionId,
                                 const SessionAgentModes& modes) const;

    const SyncAccountMirror& m_mirror;
    const std::shared_ptr<SyncRealtimeTransport> m_realtime;
};

} // namespace KivoKit
