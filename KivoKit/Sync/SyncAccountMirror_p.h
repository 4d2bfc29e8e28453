#pragma once

// The account mirror: the relay server's session and machine records, a crypto per session and per machine,
// their decrypted metadata and agent states, the live activity of each session, and the sessions' wrapped
// data keys ("SessionKeys.json"). It is filled by whole lists (a refresh) and changed by single realtime
// events, and it turns what it holds into the summaries the snapshot publishes.
//
// Every change goes through this class; the other parts of the engine read it. It never publishes: the
// coordinator rebuilds and publishes after each change. Nothing here suspends or throws; a record whose
// crypto cannot be built is skipped, and a field that does not open is absent. Private to the sync library
// and its tests.

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/RealtimeEvent.h"
#include "KivoKit/Sync/SyncRecords.h"
#include "KivoKit/Sync/SyncSupport_p.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace KivoKit {

class SyncDiskStore;

class SyncAccountMirror {
public:
    template <typename T> using IdMap = SyncSupport::IdMap<T>;

    // `disk` must outlive the mirror.
    SyncAccountMirror(const AccountKeys& accountKeys, SyncDiskStore& disk);

    // The stored wrapped keys, each made into its session's crypto where it unwraps (the others are made
    // again when a refresh or an event brings the session's record).
    void loadSessionKeys(std::map<QString, QString> keys);

    // A refresh's lists, or a one-element list for a new-session or new-machine event. A session whose crypto
    // cannot be built is left out; a session crypto once held is kept, a machine's is made from each record.
    void applySessions(const std::vector<Session>& sessions);
    void applyMachines(const std::vector<Machine>& machines);
    // The records of new-session and new-machine events: the snapshot's fields, the update's sequence.
    static Session sessionRecord(const RealtimeEvent::NewSession& update);
    static Machine machineRecord(const RealtimeEvent::NewMachine& update);

    enum class SessionPatch {
        applied,
        notHeld,    // no record or no crypto: only a refresh can bring the session
        refreshDue, // applied, but an agent state did not open: the server's whole truth is wanted
    };
    SessionPatch updateSession(const RealtimeEvent::UpdateSession& update);
    // False (and nothing changed) for a machine not held.
    bool updateMachine(const RealtimeEvent::UpdateMachine& update);
    bool setMachineActivity(const QString& machineId, bool active, std::int64_t activeAt);
    void deleteMachine(const QString& machineId); // the machine's sessions stay
    // Kept also for a session not (yet) mirrored: it applies when the session arrives.
    void setActivity(const QString& sessionId, SessionActivity activity);
    // A message of the session: the record takes its seq and time, and the activity its turn, when it says
    // one. False, and nothing changed, when no record is held.
    bool noteMessage(const QString& sessionId, const SessionMessage& message, std::optional<bool> thinking);
    // A metadata document the server stored: the record takes the text, the version and the time, and the
    // decrypted metadata follows it (dropped when it does not open). False for a session no longer held.
    bool applyMetadataAnswer(const QString& sessionId, std::int64_t version, const QString& encryptedMetadata,
                             const SessionCrypto& crypto);
    // Everything held about the session, its key included (the caller saves the keys).
    void forget(const QString& sessionId);
    // The session keys and cryptos (a wipe of the local data); records and the rest stay.
    void forgetKeys();
    void saveSessionKeys();

    const Session* session(const QString& sessionId) const;
    const SessionCrypto* sessionCrypto(const QString& sessionId) const;
    const SessionMetadata* sessionMetadata(const QString& sessionId) const;
    const SessionCrypto* machineCrypto(const QString& machineId) const;

    // The session summaries and the approvals, each list sorted, brought up to date in `sessions` and
    // `approvals` (the lists last given, which the caller keeps): only the summaries of sessions changed
    // since the last call are made again, and the lists are touched only where a summary changed. A
    // change of a machine changes every session, since their resume verdicts read it.
    void refreshSessionSummaries(QList<SessionSummary>& sessions, QList<ApprovalSummary>& approvals);
    QList<MachineSummary> machineSummaries() const;
    // The questions of an active session that still wait for an answer, oldest first.
    QList<AgentCommunicationSummary> pendingCommunications(const QString& sessionId) const;

    // The whole maps, for tests.
    const IdMap<Session>& sessionRecords() const { return m_sessionRecords; }
    const IdMap<Machine>& machineRecords() const { return m_machineRecords; }
    const IdMap<SessionMetadata>& sessionMetadataMap() const { return m_sessionMetadata; }
    const IdMap<MachineMetadata>& machineMetadataMap() const { return m_machineMetadata; }
    const IdMap<AgentState>& agentStates() const { return m_agentStates; }
    const IdMap<SessionActivity>& activities() const { return m_activities; }
    const std::map<QString, QString>& sessionKeys() const { return m_sessionKeys; }

private:
    // What one session's summary was last made of and gave.
    struct Summary {
        SessionSummary session;
        QList<ApprovalSummary> approvals;
    };

    std::optional<MachineMetadata> machineMetadataValue(const Machine& machine);
    void changed(const QString& sessionId) { m_changedSessions.insert(sessionId); }
    void allChanged() { m_allSessionsChanged = true; }
    void machineChanged(const QString& machineId);
    Summary summarize(const QString& sessionId, const Session& record) const;

    const AccountKeys m_accountKeys;
    SyncDiskStore& m_disk;
    IdMap<Session> m_sessionRecords;
    IdMap<Machine> m_machineRecords;
    IdMap<SessionCrypto> m_sessionCryptos;
    IdMap<SessionCrypto> m_machineCryptos;
    IdMap<SessionMetadata> m_sessionMetadata;
    IdMap<MachineMetadata> m_machineMetadata;
    IdMap<AgentState> m_agentStates;
    IdMap<SessionActivity> m_activities;
    std::map<QString, QString> m_sessionKeys; // as the disk store writes it

    IdMap<Summary> m_summaries;
    std::unordered_set<QString> m_changedSessions;
    bool m_allSessionsChanged = true; // the first refresh replaces the lists read from the cache
};

} // namespace KivoKit
