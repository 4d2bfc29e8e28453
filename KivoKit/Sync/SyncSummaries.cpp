/*
 * Turns decrypted session and machine records into the flat summaries a snapshot carries, and
 * keeps the lists of them in order. Summarising a session also appends its approvals to a list the
 * caller owns, so one list can collect those of several sessions before it is sorted. One pending
 * test decides both the question count in a session's summary and the separate list of open
 * communications. One ordering serves both the full sort of sessions and the placing of a single
 * changed one, which relies on the list being sorted already. Nothing is kept between calls.
 */
#include "KivoKit/Sync/SyncSummaries.h"

#include "KivoKit/Support/Graphemes.h"

#include <algorithm>
#include <string>

namespace KivoKit::SyncSummaries {

namespace {

const QString newSessionTitle = QStringLiteral("新会话");
const QString sessionEndedReason = QStringLiteral("会话已结束");
const QString unknownTool = QStringLiteral("unknown");
const QString formKind = QStringLiteral("form");

// Both limits count user-perceived characters, not UTF-16 units: 157 kept plus the three dots make
// exactly 160.
constexpr qsizetype summaryLimit = 160;
constexpr qsizetype summaryKept = 157;

// An absent map counts as one that holds no key.
template <typename Map> bool hasKey(const std::optional<Map>& map, const QString& key) {
    return map && map->find(key) != map->end();
}

// A missing status, or one not listed here, ends as expired, so an unknown value is never shown as
// an approval.
ApprovalSummaryStatus completedStatus(const std::optional<QString>& status) {
    if (status == QLatin1String("approved"))
        return ApprovalSummaryStatus::approved;
    if (status == QLatin1String("denied"))
        return ApprovalSummaryStatus::denied;
    if (status == QLatin1String("canceled"))
        return ApprovalSummaryStatus::canceled;
    return ApprovalSummaryStatus::expired;
}

// Reads one optional field through a member pointer, so that absent metadata and an absent field
// both come out as nullopt and callers need no null check.
template <typename T>
std::optional<T> field(const SessionMetadata* metadata, std::optional<T> SessionMetadata::*member) {
    return metadata ? metadata->*member : std::nullopt;
}

} // namespace

// Compact JSON of the arguments, cut to at most 160 user-perceived characters. Absent arguments
// give the same text as an empty object.
QString argumentsSummary(const std::optional<AgentStateValue>& arguments) {
    if (!arguments)
        return QStringLiteral("{}");
    std::string json;
    try {
        json = arguments->dump();
    } catch (const std::exception&) {
        return QStringLiteral("{}"); // not writable: a non-finite number
    }
    // The slash escape of the other clients' encoder; a slash can only stand inside a JSON string.
    std::string escaped;
    escaped.reserve(json.size());
    // Going byte by byte is sound in UTF-8, where the byte of a slash never occurs inside a longer
    // character. The text a/b becomes a\/b, and the added backslashes count towards the limit.
    for (const char c : json) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    // dump() writes valid UTF-8 (text that is not is replaced), so the conversion loses nothing.
    const QString text = QString::fromUtf8(escaped.data(), qsizetype(escaped.size()));
    // Every user-perceived character takes at least one UTF-16 unit, so a short text needs no counting.
    if (text.size() <= summaryLimit)
        return text;
    GraphemeBoundaries boundaries(text);
    qsizetype count = 0;
    qsizetype cutAt = -1;
    // Each position is the end of one character, so the cut never splits a surrogate pair or a
    // combined emoji. With 161 characters, cutAt is set at the 157th and the 161st triggers the
    // cut; with exactly 160, the loop runs out and the text is returned whole.
    for (qsizetype position = boundaries.next(); position != -1; position = boundaries.next()) {
        ++count;
        if (count == summaryKept)
            cutAt = position;
        // Stops at the first character over the limit, so a very long text is not walked to its
        // end. cutAt is set by then, because 157 is passed before 161.
        if (count > summaryLimit)
            return text.left(cutAt) + QStringLiteral("...");
    }
    return text;
}

bool hasAnswerableQuestion(const AgentCommunication& communication) {
    if (!communication.form || !communication.form->questions)
        return false;
    return std::any_of(communication.form->questions->begin(), communication.form->questions->end(),
                       [](const AgentQuestion& question) {
                           const bool hasOptions = question.options && !question.options->empty();
                           // A question without options can still be answered by free text, which
                           // is allowed unless allowCustom is explicitly false.
                           return hasOptions || question.allowCustom.value_or(true);
                       });
}

// Only the form kind is judged by its content: it needs at least one question the user can answer.
// A communication of another kind, or of none, is pending until it is completed.
bool isPendingCommunication(const AgentCommunication& communication, bool completed) {
    if (completed)
        return false;
    if (!communication.kind)
        return true;
    if (*communication.kind != formKind)
        return true;
    if (!communication.form || !communication.form->questions || communication.form->questions->empty())
        return false;
    return hasAnswerableQuestion(communication);
}

// An empty result means there is no obstacle to report: the session is already active, or it can
// be resumed. The checks run in order and the first failure is the reason given, so a session
// lacking both a machine id and a backend id reports the machine id.
std::optional<ResumeUnavailableReason> resumeAvailability(const Session& record,
                                                          const SessionMetadata* metadata, bool machineKnown,
                                                          bool machineOnline,
                                                          std::optional<bool> resumeRPCAvailable) {
    if (record.active)
        return std::nullopt;
    if (!metadata || !metadata->machineId)
        return ResumeUnavailableReason::missingMachineID;
    if (!metadata->claudeSessionId && !metadata->codexThreadId)
        return ResumeUnavailableReason::missingBackendID;
    if (!machineKnown || !machineOnline)
        return ResumeUnavailableReason::machineOffline;
    // An unset value does not equal true, so support that is not known is reported as unsupported.
    if (resumeRPCAvailable == true)
        return std::nullopt;
    return ResumeUnavailableReason::machineUnsupported;
}

SessionSummary summarizeSession(const SessionInputs& session, QList<ApprovalSummary>& approvals) {
    const SessionMetadata* metadata = session.metadata;
    const AgentState* state = session.agentState;
    // Realtime activity, when there is some, overrides the stored record; activeAt below follows
    // the same choice.
    const bool active = session.activity ? session.activity->active : session.record.active;
    const SyncAgent agent = syncAgentForFlavor(field(metadata, &SessionMetadata::flavor));

    // The fields an approval takes from its request, pending or completed alike.
    const auto approvalOf = [&](const QString& key, const auto& request) {
        ApprovalSummary approval;
        approval.id = key;
        approval.sessionId = session.id;
        approval.agent = agent;
        approval.tool = request.tool.value_or(unknownTool);
        approval.arguments = request.arguments;
        approval.argumentsSummary = argumentsSummary(request.arguments);
        approval.createdAt = request.createdAt.value_or(0);
        return approval;
    };

    std::int64_t pendingRequests = 0;
    std::int64_t pendingQuestions = 0;
    if (state) {
        if (state->requests) {
            for (const auto& [key, request] : *state->requests) {
                // A request found in both maps is listed once, from the completed map, and is not
                // counted as pending.
                if (hasKey(state->completedRequests, key))
                    continue;
                ++pendingRequests;
                ApprovalSummary approval = approvalOf(key, request);
                // A request left open by an ended session stays in the list as expired, with a
                // reason, instead of vanishing.
                approval.status = active ? ApprovalSummaryStatus::pending : ApprovalSummaryStatus::expired;
                if (!active)
                    approval.reason = sessionEndedReason;
                approvals.append(std::move(approval));
            }
        }
        if (state->completedRequests) {
            for (const auto& [key, request] : *state->completedRequests) {
                ApprovalSummary approval = approvalOf(key, request);
                approval.status = completedStatus(request.status);
                approval.reason = request.reason;
                approval.mode = request.mode;
                approval.allowTools = request.effectiveAllowTools();
                approval.decision = request.decision;
                approvals.append(std::move(approval));
            }
        }
        if (state->communications) {
            for (const auto& [key, communication] : *state->communications)
                if (isPendingCommunication(communication, hasKey(state->completedCommunications, key)))
                    ++pendingQuestions;
        }
    }

    SessionSummary summary;
    summary.id = session.id;
    // The bot's name wins over the summary text, and the default title is used when neither
    // exists.
    if (metadata && metadata->bot)
        summary.title = metadata->bot->name();
    else if (metadata && metadata->summary && metadata->summary->text)
        summary.title = *metadata->summary->text;
    else
        summary.title = newSessionTitle;
    summary.path = field(metadata, &SessionMetadata::path);
    summary.host = field(metadata, &SessionMetadata::host);
    summary.machineId = field(metadata, &SessionMetadata::machineId);
    summary.agent = agent;
    if (metadata && metadata->summary)
        summary.summaryText = metadata->summary->text;
    summary.createdAt = session.record.createdAt;
    summary.updatedAt = session.record.updatedAt;
    summary.active = active;
    summary.activeAt = session.activity ? session.activity->activeAt : session.record.activeAt;
    summary.isThinking = session.activity && session.activity->thinking;
    // The requests were counted whatever the activity, so the counts are zeroed here for an ended
    // session, whose open requests were listed as expired above.
    summary.pendingApprovalCount = active ? pendingRequests : 0;
    summary.pendingQuestionCount = active ? pendingQuestions : 0;
    summary.cliVersion = field(metadata, &SessionMetadata::version);
    summary.permissionMode = field(metadata, &SessionMetadata::permissionMode);
    summary.modelMode = field(metadata, &SessionMetadata::modelMode);
    summary.effortLevel = field(metadata, &SessionMetadata::effortLevel);
    summary.hasBackendResumeID = metadata && (metadata->claudeSessionId || metadata->codexThreadId);
    summary.resumeUnavailableReason = resumeAvailability(session.record, metadata, session.machineKnown,
                                                         session.machineOnline, session.resumeRPCAvailable);
    return summary;
}

// For the same state and activity this yields as many entries as summarizeSession counts in
// pendingQuestionCount, because both use the same test.
QList<AgentCommunicationSummary> pendingCommunications(const QString& sessionId, const AgentState& state,
                                                       bool active) {
    QList<AgentCommunicationSummary> result;
    if (!active || !state.communications)
        return result;
    for (const auto& [key, communication] : *state.communications) {
        if (!isPendingCommunication(communication, hasKey(state.completedCommunications, key)))
            continue;
        // A communication without a kind is labelled as a form, although the pending test above
        // does not hold it to the rules for forms.
        result.append(AgentCommunicationSummary{key, sessionId, communication.kind.value_or(formKind),
                                                communication, communication.createdAt.value_or(0)});
    }
    // Oldest first; one without a creation time counts as 0 and leads. Equal times keep the map's
    // order.
    std::stable_sort(result.begin(), result.end(),
                     [](const AgentCommunicationSummary& a, const AgentCommunicationSummary& b) {
                         return a.createdAt < b.createdAt;
                     });
    return result;
}

// Without metadata, only the id, the online state and the last activity are filled in; the rest
// keeps its defaults.
MachineSummary summarizeMachine(const Machine& record, const MachineMetadata* metadata) {
    MachineSummary summary;
    summary.id = record.id;
    summary.isOnline = record.active;
    summary.activeAt = record.activeAt;
    if (metadata) {
        summary.host = metadata->host;
        summary.displayName = metadata->displayName ? metadata->displayName : metadata->host;
        summary.platform = metadata->platform;
        summary.resumeRPCAvailable = metadata->resumeSupportRPCAvailable == true;
        summary.cliVersion = metadata->kivoCliVersion;
        if (metadata->cliAvailability) {
            summary.claudeAvailable = metadata->cliAvailability->claude();
            summary.codexAvailable = metadata->cliAvailability->codex();
        }
    }
    return summary;
}

// More pending approvals come first, then the later update: a session with 2 pending updated at
// 100 precedes one with none updated at 900. Equal sessions compare false both ways, as the
// standard algorithms require.
bool sessionComesBefore(const SessionSummary& a, const SessionSummary& b) {
    if (a.pendingApprovalCount != b.pendingApprovalCount)
        return a.pendingApprovalCount > b.pendingApprovalCount;
    return a.updatedAt > b.updatedAt;
}

void sortSessions(QList<SessionSummary>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(), sessionComesBefore);
}

namespace {

// Found without a write access, which would copy a list shared with a published snapshot.
qsizetype indexOf(const QList<SessionSummary>& sessions, const QString& sessionId) {
    const auto it = std::find_if(sessions.cbegin(), sessions.cend(),
                                 [&](const SessionSummary& summary) { return summary.id == sessionId; });
    return it == sessions.cend() ? -1 : qsizetype(it - sessions.cbegin());
}

} // namespace

// Updates or inserts one summary without sorting the whole list, which must already be in
// sessionComesBefore order.
void placeSession(QList<SessionSummary>& sessions, const SessionSummary& summary) {
    const qsizetype at = indexOf(sessions, summary.id);
    if (at >= 0) {
        // A tie with a neighbour counts as fitting, so an update that changes no rank leaves the
        // row where it is. The test for the first or last row comes first and keeps the
        // neighbour's index in range.
        const bool fitsAfter = at == 0 || !sessionComesBefore(summary, sessions.at(at - 1));
        const bool fitsBefore =
            at + 1 == sessions.size() || !sessionComesBefore(sessions.at(at + 1), summary);
        if (fitsAfter && fitsBefore) {
            sessions[at] = summary;
            return;
        }
        // The old entry must go before the search, or the session would be listed twice.
        sessions.removeAt(at);
    }
    // The new entry goes after those it ties with. The position is passed as an index because
    // insert may detach a shared list, which would leave the iterator pointing into the old copy.
    const auto place = std::upper_bound(sessions.cbegin(), sessions.cend(), summary, sessionComesBefore);
    sessions.insert(qsizetype(place - sessions.cbegin()), summary);
}

// An id that is not in the list leaves it untouched, and unshared if it was shared stays so.
void removeSession(QList<SessionSummary>& sessions, const QString& sessionId) {
    if (const qsizetype at = indexOf(sessions, sessionId); at >= 0)
        sessions.removeAt(at);
}

// Newest first, the reverse of pendingCommunications; approvals created at the same time keep the
// order in which they were appended.
void sortApprovals(QList<ApprovalSummary>& approvals) {
    std::stable_sort(
        approvals.begin(), approvals.end(),
        [](const ApprovalSummary& a, const ApprovalSummary& b) { return a.createdAt > b.createdAt; });
}

// Most recently active first, whether or not the machine is online.
void sortMachines(QList<MachineSummary>& machines) {
    std::stable_sort(machines.begin(), machines.end(), [](const MachineSummary& a, const MachineSummary& b) {
        return a.activeAt > b.activeAt;
    });
}

} // namespace KivoKit::SyncSummaries
