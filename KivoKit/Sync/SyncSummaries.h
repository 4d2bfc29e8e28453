#pragma once

// How the coordinator turns its mirror of one session or machine into the records its client sees: the
// session summary with its resume verdict, the session's approvals, its pending questions, the machine
// summary, and the orders the published lists are kept in. Pure functions of their inputs.

#include "KivoKit/Models/AgentState.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/ServerRecords.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <QList>
#include <QString>

#include <optional>

namespace KivoKit::SyncSummaries {

// What the mirror holds about one session. Absent documents are null.
struct SessionInputs {
    const QString& id;
    const Session& record;
    const SessionMetadata* metadata = nullptr;
    const AgentState* agentState = nullptr;
    const SessionActivity* activity = nullptr;
    bool machineKnown = false;              // the metadata names a machine the mirror holds
    bool machineOnline = false;             // ... and the server marks it active
    std::optional<bool> resumeRPCAvailable; // that machine's decrypted resumeSupportRPCAvailable
};

// The summary of one session; its approvals (pending ones first, then the completed) are appended to
// `approvals`.
SessionSummary summarizeSession(const SessionInputs& session, QList<ApprovalSummary>& approvals);

// Why a session cannot be resumed, by the first rule that applies; none while its record is active or when
// its machine offers the resume call.
std::optional<ResumeUnavailableReason> resumeAvailability(const Session& record,
                                                          const SessionMetadata* metadata, bool machineKnown,
                                                          bool machineOnline,
                                                          std::optional<bool> resumeRPCAvailable);

// The arguments of a permission request as one display line: compact JSON with "/" written "\/", at most 160
// user-perceived characters (the first 157 and "..." when longer); "{}" when absent or not writable as JSON.
QString argumentsSummary(const std::optional<AgentStateValue>& arguments);

// A question of the communication's form can be answered: it offers options, or allows a custom answer
// (unless that is explicitly false).
bool hasAnswerableQuestion(const AgentCommunication& communication);
// Whether a communication still waits for an answer; `completed` tells that its key is in
// completedCommunications.
bool isPendingCommunication(const AgentCommunication& communication, bool completed);

// The session's communications that wait for an answer, oldest first; empty unless the session is active.
QList<AgentCommunicationSummary> pendingCommunications(const QString& sessionId, const AgentState& state,
                                                       bool active);

MachineSummary summarizeMachine(const Machine& record, const MachineMetadata* metadata);

// The published orders; stable, so ties keep the order in which they were built.
// Sessions: pending approvals, then updatedAt, both descending.
bool sessionComesBefore(const SessionSummary& a, const SessionSummary& b);
void sortSessions(QList<SessionSummary>& sessions);
void sortApprovals(QList<ApprovalSummary>& approvals); // createdAt descending
void sortMachines(QList<MachineSummary>& machines);    // activeAt descending

// One session's summary put into a sorted list, in place of the one with its id: where it stood when its
// place in the order did not change, else after every summary it does not come before.
void placeSession(QList<SessionSummary>& sessions, const SessionSummary& summary);
// The summary with this id taken out of the list.
void removeSession(QList<SessionSummary>& sessions, const QString& sessionId);

} // namespace KivoKit::SyncSummaries
