/*
 * Keeps an account's sessions and machines in memory, in maps by id: the server's records, the
 * crypto for each, the documents opened with it and the live activity. Whole lists come in through
 * the apply methods, single events through the update, set and note methods. What changes a
 * summary marks its session, and refreshSessionSummaries later works off those marks, or rebuilds
 * everything when all are marked. Failures to make a crypto or open a sealed field are caught on
 * the spot, so one unreadable record does not stop the others.
 */
#include "KivoKit/Sync/SyncAccountMirror_p.h"

#include "KivoKit/Sync/SyncDiskStore.h"
#include "KivoKit/Sync/SyncSummaries.h"

namespace KivoKit {

using SyncSupport::find;

namespace {

// The entry under `id` set to `value`, or removed when there is none.
template <typename Map, typename T> void keepOrDrop(Map& map, const QString& id, std::optional<T> value) {
    // Dropping on none matters: a value opened from an earlier record would otherwise go on being
    // shown beside the new one.
    if (value)
        map.insert_or_assign(id, std::move(*value));
    else
        map.erase(id);
}

// A machine's metadata opened with `crypto`; none when it has none or it does not open.
std::optional<MachineMetadata> openMachineMetadata(const SessionCrypto& crypto, const Machine& machine) {
    if (!machine.metadata)
        return std::nullopt;
    // A failure becomes none, so that applyMachines can go on to try another crypto.
    try {
        return crypto.decryptJSON<MachineMetadata>(*machine.metadata);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A sealed field opened and decoded; none when it is absent or does not open.
std::optional<SessionMetadata> openMetadata(const SessionCrypto& crypto,
                                            const std::optional<QString>& sealed) {
    try {
        return crypto.decryptMetadata(sealed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes the text itself and not an optional, because callers treat the two cases differently: an
// absent agent state erases the held one, while one that does not open leaves it in place.
std::optional<AgentState> openAgentState(const SessionCrypto& crypto, const QString& sealed) {
    try {
        return decodeDocument<AgentState>(*crypto.decryptAgentState(sealed));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

SyncAccountMirror::SyncAccountMirror(const AccountKeys& accountKeys, SyncDiskStore& disk)
    : m_accountKeys(accountKeys), m_disk(disk) {}

// Makes cryptos from stored wrapped keys before any session record has arrived, so sessionCrypto()
// can answer for a session while session() still returns null. applySessions then finds these
// cryptos and uses them.
void SyncAccountMirror::loadSessionKeys(std::map<QString, QString> keys) {
    m_sessionKeys = std::move(keys);
    for (const auto& [sessionId, wrappedKey] : m_sessionKeys) {
        // SessionCrypto is built from a Session, so a bare one carries the id and the wrapped key.
        // It serves the constructor alone and does not go into m_sessionRecords.
        Session keyed;
        keyed.id = sessionId;
        keyed.dataEncryptionKey = wrappedKey;
        try {
            m_sessionCryptos.insert_or_assign(sessionId, SessionCrypto(m_accountKeys, keyed));
        } catch (const std::exception&) {
            // Made again when a refresh or an event brings the session's record.
        }
    }
}

// --- Whole lists -------------------------------------------------------------------------------------------

void SyncAccountMirror::applySessions(const std::vector<Session>& sessions) {
    // Adds and replaces, but does not remove: a held session that is missing from the list stays
    // until forget() is called for it.
    bool keyed = false;
    for (const Session& session : sessions) {
        const SessionCrypto* crypto = find(m_sessionCryptos, session.id);
        // A crypto is made just for a session that holds none yet, be it from an earlier apply or
        // from loadSessionKeys.
        if (!crypto) {
            try {
                // insert_or_assign returns an iterator and a flag; going through first->second
                // makes `crypto` point at the element stored in the map and not at the temporary.
                crypto = &m_sessionCryptos.insert_or_assign(session.id, SessionCrypto(m_accountKeys, session))
                              .first->second;
            } catch (const std::exception&) {
                continue; // no crypto, no record: the next apply tries again
            }
        }
        m_sessionRecords.insert_or_assign(session.id, session);
        changed(session.id);
        // Metadata that is gone or does not open drops the held document. Agent state is treated
        // more gently below: only an absent one erases what is held.
        keepOrDrop(m_sessionMetadata, session.id, openMetadata(*crypto, session.metadata));
        // A record without a data key leaves an earlier wrapped key in the map and causes no save
        // by itself.
        if (session.dataEncryptionKey) {
            m_sessionKeys.insert_or_assign(session.id, *session.dataEncryptionKey);
            keyed = true;
        }
        if (!session.agentState) {
            m_agentStates.erase(session.id);
        } else if (auto state = openAgentState(*crypto, *session.agentState)) {
            m_agentStates.insert_or_assign(session.id, std::move(*state));
        } // one that does not open keeps the state we had
    }
    // Once per apply, not once per keyed record: the whole map is rewritten each time, and a refresh of n
    // sessions would otherwise write n files of n keys.
    if (keyed)
        saveSessionKeys();
}

void SyncAccountMirror::applyMachines(const std::vector<Machine>& machines) {
    for (const Machine& machine : machines) {
        m_machineRecords.insert_or_assign(machine.id, machine);
        std::optional<SessionCrypto> crypto;
        try {
            crypto = SessionCrypto::machineCrypto(m_accountKeys, machine);
        } catch (const std::exception&) {
            // No usable key on this record: it has no crypto of its own.
        }
        // Metadata sealed with a new data key opens with this record's crypto; a record without one is read
        // with the crypto held until now.
        std::optional<MachineMetadata> metadata;
        if (crypto)
            metadata = openMachineMetadata(*crypto, machine);
        // Points into m_machineCryptos, so it has to be used before the last step of the loop
        // replaces or erases that entry.
        const SessionCrypto* held = find(m_machineCryptos, machine.id);
        if (!metadata && held)
            metadata = openMachineMetadata(*held, machine);
        // Stored before the crypto is swapped. Take a record with no usable key whose metadata
        // opens with the held crypto: the metadata is kept here, then the empty `crypto` erases
        // the held one, and machineMetadataValue tries to make one again when next needed.
        keepOrDrop(m_machineMetadata, machine.id, std::move(metadata));
        // Always from this record's key, whatever was cached before.
        keepOrDrop(m_machineCryptos, machine.id, std::move(crypto));
    }
    // Session summaries read machine records and metadata, so a new machine list asks for one full
    // rebuild instead of a scan of the sessions for each machine.
    allChanged();
}

// Only builds the record; the mirror stays as it was until the result is applied.
Session SyncAccountMirror::sessionRecord(const RealtimeEvent::NewSession& update) {
    Session session = update.snapshot.session();
    session.seq = update.envelope.seq(); // the update's own sequence, not the snapshot's
    return session;
}

// Like sessionRecord, stores nothing and takes the sequence from the update's envelope.
Machine SyncAccountMirror::machineRecord(const RealtimeEvent::NewMachine& update) {
    Machine machine = update.snapshot.machine();
    machine.seq = update.envelope.seq();
    return machine;
}

// --- Single events -----------------------------------------------------------------------------------------

SyncAccountMirror::SessionPatch SyncAccountMirror::updateSession(const RealtimeEvent::UpdateSession& update) {
    const QString& sessionId = update.id;
    const Session* held = find(m_sessionRecords, sessionId);
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    // Either can be missing alone: loadSessionKeys makes cryptos without records, and forgetKeys
    // drops cryptos while the records stay. Nothing has been changed when notHeld is returned.
    if (!held || !crypto)
        return SessionPatch::notHeld;
    Session record = *held;
    // Two levels of absence: no `metadata` means the event does not touch it, while a metadata
    // part with an empty value clears it. In the first case updatedAt stays as well.
    if (update.metadata) {
        record.metadata = update.metadata->value();
        record.metadataVersion = update.metadata->version();
        record.updatedAt = SyncSupport::nowMilliseconds();
        keepOrDrop(m_sessionMetadata, sessionId, openMetadata(*crypto, record.metadata));
    }
    // The record keeps its agent-state text and version: only the opened document follows the event.
    bool refreshDue = false;
    if (update.agentState) {
        if (!update.agentState->value()) {
            m_agentStates.erase(sessionId);
        } else if (auto state = openAgentState(*crypto, *update.agentState->value())) {
            m_agentStates.insert_or_assign(sessionId, std::move(*state));
        } else {
            refreshDue = true; // keep what we have and ask the server for the whole truth
        }
    }
    m_sessionRecords.insert_or_assign(sessionId, std::move(record));
    changed(sessionId);
    // refreshDue does not mean that the event was refused: the record, with any new metadata, has
    // been stored and the session marked.
    return refreshDue ? SessionPatch::refreshDue : SessionPatch::applied;
}

bool SyncAccountMirror::updateMachine(const RealtimeEvent::UpdateMachine& update) {
    const Machine* held = find(m_machineRecords, update.machineId);
    if (!held)
        return false;
    Machine record = *held;
    if (update.metadata) {
        record.metadata = update.metadata->value();
        record.metadataVersion = update.metadata->version();
        // Passes the changed copy, because the map still holds the record with the old metadata at
        // this point.
        keepOrDrop(m_machineMetadata, update.machineId, machineMetadataValue(record));
    }
    // Taken only as a pair: an event that brings `active` without `activeAt` changes neither.
    if (update.active && update.activeAt) {
        record.active = *update.active;
        record.activeAt = *update.activeAt;
    }
    m_machineRecords.insert_or_assign(update.machineId, std::move(record));
    machineChanged(update.machineId);
    return true;
}

bool SyncAccountMirror::setMachineActivity(const QString& machineId, bool active, std::int64_t activeAt) {
    Machine* machine = find(m_machineRecords, machineId);
    if (!machine)
        return false;
    machine->active = active;
    machine->activeAt = activeAt;
    machineChanged(machineId);
    return true;
}

// The sessions on the machine keep their records. They are marked because summarize will no longer
// find the machine or its metadata. `machineId` must not refer to a string inside the erased
// entries, as it is still read after the first erase.
void SyncAccountMirror::deleteMachine(const QString& machineId) {
    m_machineRecords.erase(machineId);
    m_machineCryptos.erase(machineId);
    m_machineMetadata.erase(machineId);
    machineChanged(machineId);
}

// Also takes an id that has no record. The activity then waits in the map, the refresh passes over
// the mark, and the first summary made once the record arrives picks it up.
void SyncAccountMirror::setActivity(const QString& sessionId, SessionActivity activity) {
    m_activities.insert_or_assign(sessionId, activity);
    changed(sessionId);
}

bool SyncAccountMirror::noteMessage(const QString& sessionId, const SessionMessage& message,
                                    std::optional<bool> thinking) {
    Session* record = find(m_sessionRecords, sessionId);
    if (!record)
        return false;
    // Sequence and time are taken from the message without comparing them to the held ones, so the
    // message noted last decides.
    record->seq = message.seq;
    record->updatedAt = message.createdAt;
    if (thinking) {
        const SessionActivity* held = find(m_activities, sessionId);
        // Without a live activity the record supplies the start values, so that setting `thinking`
        // does not make the session look inactive. A record with active true and activeAt 500 and
        // a message that starts a turn give {true, 500, true}; the message that ends the turn
        // changes only the last value to false.
        SessionActivity activity = held ? *held : SessionActivity{record->active, record->activeAt, false};
        activity.thinking = *thinking;
        m_activities.insert_or_assign(sessionId, activity);
    }
    changed(sessionId);
    return true;
}

bool SyncAccountMirror::applyMetadataAnswer(const QString& sessionId, std::int64_t version,
                                            const QString& encryptedMetadata, const SessionCrypto& crypto) {
    Session* record = find(m_sessionRecords, sessionId);
    if (!record)
        return false; // removed while the update was in flight
    record->metadata = encryptedMetadata;
    record->metadataVersion = version;
    record->updatedAt = SyncSupport::nowMilliseconds();
    // Opens with the crypto handed in and not with the one in the map, so the answer can be read
    // even if forgetKeys has emptied the map meanwhile.
    keepOrDrop(m_sessionMetadata, sessionId, openMetadata(crypto, encryptedMetadata));
    changed(sessionId);
    return true;
}

// Opens with the held crypto and makes one only when there is none. A held one can be kept because
// updateMachine changes the record's metadata and not its key.
std::optional<MachineMetadata> SyncAccountMirror::machineMetadataValue(const Machine& machine) {
    if (!machine.metadata)
        return std::nullopt;
    const SessionCrypto* crypto = find(m_machineCryptos, machine.id);
    if (!crypto) {
        try {
            crypto = &m_machineCryptos
                          .insert_or_assign(machine.id, SessionCrypto::machineCrypto(m_accountKeys, machine))
                          .first->second;
        } catch (const std::exception&) {
            // Nothing is cached on failure, so the next call tries again.
            return std::nullopt;
        }
    }
    return openMachineMetadata(*crypto, machine);
}

// Clears the session from each map but leaves its entry in m_summaries: the next refresh needs
// that entry to know that a row and perhaps approvals must go. The key leaves memory only; the
// stored keys change with the next saveSessionKeys(). `sessionId` must not refer to a string
// inside the erased entries.
void SyncAccountMirror::forget(const QString& sessionId) {
    m_sessionRecords.erase(sessionId);
    m_sessionCryptos.erase(sessionId);
    m_sessionMetadata.erase(sessionId);
    m_agentStates.erase(sessionId);
    m_activities.erase(sessionId);
    m_sessionKeys.erase(sessionId);
    changed(sessionId);
}

// Drops session keys and cryptos but keeps records and opened documents, so summaries still work.
// Until a crypto is made again, updateSession answers notHeld; applySessions makes new ones.
void SyncAccountMirror::forgetKeys() {
    m_sessionKeys.clear();
    m_sessionCryptos.clear();
}

void SyncAccountMirror::saveSessionKeys() {
    m_disk.saveSessionKeys(m_sessionKeys);
}

// --- Reading -----------------------------------------------------------------------------------------------

const Session* SyncAccountMirror::session(const QString& sessionId) const {
    // This and the next readers hand out pointers into the maps, null when nothing is held. Do not
    // keep one across a later change to the mirror, which may overwrite or erase the element.
    return find(m_sessionRecords, sessionId);
}

const SessionCrypto* SyncAccountMirror::sessionCrypto(const QString& sessionId) const {
    return find(m_sessionCryptos, sessionId);
}

const SessionMetadata* SyncAccountMirror::sessionMetadata(const QString& sessionId) const {
    return find(m_sessionMetadata, sessionId);
}

const SessionCrypto* SyncAccountMirror::machineCrypto(const QString& machineId) const {
    return find(m_machineCryptos, machineId);
}

// --- Summaries ---------------------------------------------------------------------------------------------

void SyncAccountMirror::machineChanged(const QString& machineId) {
    // The sessions on the machine: their resume verdicts read its record and metadata.
    for (const auto& [sessionId, metadata] : m_sessionMetadata)
        if (metadata.machineId == machineId)
            changed(sessionId);
}

SyncAccountMirror::Summary SyncAccountMirror::summarize(const QString& sessionId,
                                                        const Session& record) const {
    const SessionMetadata* metadata = find(m_sessionMetadata, sessionId);
    SyncSummaries::SessionInputs inputs{sessionId, record};
    inputs.metadata = metadata;
    inputs.agentState = find(m_agentStates, sessionId);
    inputs.activity = find(m_activities, sessionId);
    // Record and metadata are looked up separately, since a machine can be held whose metadata did
    // not open. It then counts as known, with its online state, while the resume input keeps its
    // default.
    if (metadata && metadata->machineId) {
        if (const Machine* machine = find(m_machineRecords, *metadata->machineId)) {
            inputs.machineKnown = true;
            inputs.machineOnline = machine->active;
        }
        if (const MachineMetadata* machineMetadata = find(m_machineMetadata, *metadata->machineId))
            inputs.resumeRPCAvailable = machineMetadata->resumeSupportRPCAvailable;
    }
    Summary summary;
    // One call fills both halves: the session row is returned and the approvals are written
    // through the second argument.
    summary.session = SyncSummaries::summarizeSession(inputs, summary.approvals);
    return summary;
}

// Brings the caller's two lists up to date in place. They must be the lists the previous call
// left, because outside a full rebuild only rows that differ from m_summaries are touched; a fresh
// empty list would stay without the unchanged sessions.
void SyncAccountMirror::refreshSessionSummaries(QList<SessionSummary>& sessions,
                                                QList<ApprovalSummary>& approvals) {
    if (m_allSessionsChanged) {
        m_summaries.clear();
        QList<SessionSummary> all;
        QList<ApprovalSummary> allApprovals;
        all.reserve(qsizetype(m_sessionRecords.size()));
        for (const auto& [sessionId, record] : m_sessionRecords) {
            Summary summary = summarize(sessionId, record);
            all.append(summary.session);
            allApprovals.append(summary.approvals);
            m_summaries.insert_or_assign(sessionId, std::move(summary));
        }
        SyncSummaries::sortSessions(all);
        SyncSummaries::sortApprovals(allApprovals);
        sessions = std::move(all);
        approvals = std::move(allApprovals);
        m_allSessionsChanged = false;
        // The rebuild has covered every held session, so single marks are used up too.
        m_changedSessions.clear();
        return;
    }

    bool approvalsChanged = false;
    for (const QString& sessionId : m_changedSessions) {
        const auto held = m_summaries.find(sessionId);
        const Session* record = find(m_sessionRecords, sessionId);
        // A mark without a record comes from forget() or from activity for an unknown session.
        // Only a session that was summarized before has a row to take out.
        if (!record) {
            if (held != m_summaries.end()) {
                SyncSummaries::removeSession(sessions, sessionId);
                // Must be read before the erase, which ends the entry that `held` points to.
                approvalsChanged = approvalsChanged || !held->second.approvals.isEmpty();
                m_summaries.erase(held);
            }
            continue;
        }
        Summary fresh = summarize(sessionId, *record);
        if (held == m_summaries.end()) {
            SyncSummaries::placeSession(sessions, fresh.session);
            approvalsChanged = approvalsChanged || !fresh.approvals.isEmpty();
            m_summaries.insert_or_assign(sessionId, std::move(fresh));
            continue;
        }
        // Both comparisons need the old summary, so it is overwritten only after them.
        approvalsChanged = approvalsChanged || fresh.approvals != held->second.approvals;
        // A mark that alters nothing visible leaves the row where it is.
        if (fresh.session != held->second.session)
            SyncSummaries::placeSession(sessions, fresh.session);
        held->second = std::move(fresh);
    }
    m_changedSessions.clear();
    if (!approvalsChanged)
        return;
    // Approvals are not patched session by session but joined again from all summaries, unmarked
    // sessions included, and sorted. With 2, 0 and 1 approvals in three sessions, a change from 2
    // to 1 in the first gives a new list of 1 + 0 + 1 = 2; if none of them changes, the return
    // above keeps the old list.
    QList<ApprovalSummary> all;
    for (const auto& [sessionId, summary] : m_summaries)
        all.append(summary.approvals);
    SyncSummaries::sortApprovals(all);
    approvals = std::move(all);
}

QList<MachineSummary> SyncAccountMirror::machineSummaries() const {
    QList<MachineSummary> machines;
    machines.reserve(qsizetype(m_machineRecords.size()));
    // Made afresh on each call, with no marks involved. A machine without opened metadata is still
    // listed; the summary then gets a null pointer for it.
    for (const auto& [machineId, record] : m_machineRecords)
        machines.append(SyncSummaries::summarizeMachine(record, find(m_machineMetadata, machineId)));
    SyncSummaries::sortMachines(machines);
    return machines;
}

QList<AgentCommunicationSummary> SyncAccountMirror::pendingCommunications(const QString& sessionId) const {
    const Session* record = find(m_sessionRecords, sessionId);
    const AgentState* state = find(m_agentStates, sessionId);
    // Needs both: the opened state holds the requests, and the record gives the fallback for
    // `active` below.
    if (!record || !state)
        return {};
    const SessionActivity* activity = find(m_activities, sessionId);
    // Live activity wins over the record's flag, which counts only until setActivity or
    // noteMessage has stored one.
    return SyncSummaries::pendingCommunications(sessionId, *state,
                                                activity ? activity->active : record->active);
}

} // namespace KivoKit
