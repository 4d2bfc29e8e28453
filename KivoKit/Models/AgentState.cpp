/*
 * Describes the JSON form of the agent state records and works out which permission requests and
 * communications are still open. Each record has a table that pairs member names with fields, and
 * the macro lines tie table and record together, so the tables must come first. Free-form values
 * pass through agentStateValueFromJson and writeValue instead of a table. Open items are found by
 * comparing ids between an open map and its completed counterpart, and question hashes are built
 * field by field with feed.
 */
#include "KivoKit/Models/AgentState.h"

#include "KivoKit/Models/RecordFields.h"

#include <QHashFunctions>

namespace KivoKit {

using Json::field;

namespace {

// The writing counterpart of agentStateValueFromJson, as a plain function that the field tables
// can name.
nlohmann::json writeValue(const AgentStateValue& value) {
    return value.toJson();
}

// Mixes the seed with shifted copies of itself, so the order of calls matters: the same values fed
// in another order generally give another hash. The unsigned arithmetic may wrap, which is well
// defined.
void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Feeds a presence mark before the value, so an absent field and an empty list differ: the first
// feeds 0, the second 1. A false flag feeds 1 and then 0. Any type other than text or bool is
// taken as a range whose elements have hash().
template <typename T> void feed(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value ? 1 : 0);
    if (value) {
        // The choice must be made at compile time, since the loop in the last branch would not
        // compile for a bool.
        if constexpr (std::is_same_v<T, QString>)
            combine(seed, qHash(*value));
        else if constexpr (std::is_same_v<T, bool>)
            combine(seed, *value ? 1 : 0);
        else
            for (const auto& element : *value)
                combine(seed, element.hash());
    }
}

} // namespace

// Turns the value type's own exception into a DecodingError that carries the path, so a bad value
// is reported in the same form as other decoding failures and with its place in the document.
AgentStateValue agentStateValueFromJson(const nlohmann::json& json, const CodingPath& path) {
    try {
        return JsonValue::fromJson(json);
    } catch (const UnsupportedJsonValue&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Unsupported JSON value");
    }
}

namespace {

constexpr auto usageLimitWindowFields = std::tuple{
    field("id", &AgentUsageLimitWindow::id),
    field("label", &AgentUsageLimitWindow::label),
    field("status", &AgentUsageLimitWindow::status),
    field("utilization", &AgentUsageLimitWindow::utilization),
    field("resetsAt", &AgentUsageLimitWindow::resetsAt),
};

constexpr auto usageLimitsFields = std::tuple{
    field("capturedAt", &AgentUsageLimits::capturedAt),
    field("windows", &AgentUsageLimits::windows),
};

constexpr auto questionOptionFields = std::tuple{
    field("label", &AgentQuestionOption::label),
    field("description", &AgentQuestionOption::description),
};

constexpr auto questionFields = std::tuple{
    field("id", &AgentQuestion::id),
    field("header", &AgentQuestion::header),
    field("question", &AgentQuestion::question),
    field("options", &AgentQuestion::options),
    field("multiSelect", &AgentQuestion::multiSelect),
    field("allowCustom", &AgentQuestion::allowCustom),
    field("required", &AgentQuestion::required),
};

constexpr auto formFields = std::tuple{field("questions", &AgentForm::questions)};

constexpr auto communicationFields = std::tuple{
    field("kind", &AgentCommunication::kind),           field("createdAt", &AgentCommunication::createdAt),
    field("toolUseId", &AgentCommunication::toolUseId), field("title", &AgentCommunication::title),
    field("form", &AgentCommunication::form),
};

constexpr auto questionAnswerFields = std::tuple{
    field("options", &AgentQuestionAnswer::options),
    field("custom", &AgentQuestionAnswer::custom),
};

// Repeats the fields of the open communication and adds how it ended. A field added to
// communicationFields needs an entry here too if the completed record is to carry it.
constexpr auto completedCommunicationFields = std::tuple{
    field("kind", &CompletedAgentCommunication::kind),
    field("createdAt", &CompletedAgentCommunication::createdAt),
    field("toolUseId", &CompletedAgentCommunication::toolUseId),
    field("title", &CompletedAgentCommunication::title),
    field("form", &CompletedAgentCommunication::form),
    field("completedAt", &CompletedAgentCommunication::completedAt),
    field("status", &CompletedAgentCommunication::status),
    field("answers", &CompletedAgentCommunication::answers),
};

// arguments can hold any JSON value and has no field table of its own, hence the explicit reader
// and writer.
constexpr auto permissionRequestFields = std::tuple{
    field("tool", &AgentPermissionRequest::tool),
    field("arguments", &AgentPermissionRequest::arguments, agentStateValueFromJson, writeValue),
    field("createdAt", &AgentPermissionRequest::createdAt),
    field("toolUseId", &AgentPermissionRequest::toolUseId),
};

// status is coded as plain text and only outcome() interprets it. allowedTools and allowTools are
// two separate members, each with its own field, and neither stands in for the other.
constexpr auto completedPermissionRequestFields = std::tuple{
    field("tool", &CompletedAgentPermissionRequest::tool),
    field("arguments", &CompletedAgentPermissionRequest::arguments, agentStateValueFromJson, writeValue),
    field("createdAt", &CompletedAgentPermissionRequest::createdAt),
    field("completedAt", &CompletedAgentPermissionRequest::completedAt),
    field("status", &CompletedAgentPermissionRequest::status),
    field("reason", &CompletedAgentPermissionRequest::reason),
    field("mode", &CompletedAgentPermissionRequest::mode),
    field("allowedTools", &CompletedAgentPermissionRequest::allowedTools),
    field("allowTools", &CompletedAgentPermissionRequest::allowTools),
    field("decision", &CompletedAgentPermissionRequest::decision),
    field("toolUseId", &CompletedAgentPermissionRequest::toolUseId),
};

constexpr auto agentStateFields = std::tuple{
    field("controlledByUser", &AgentState::controlledByUser),
    field("usageLimits", &AgentState::usageLimits),
    field("communications", &AgentState::communications),
    field("completedCommunications", &AgentState::completedCommunications),
    field("requests", &AgentState::requests),
    field("completedRequests", &AgentState::completedRequests),
    field("agentGoalStatus", &AgentState::agentGoalStatus, agentStateValueFromJson, writeValue),
};

} // namespace

KIVOKIT_RECORD_CODED_BY(AgentUsageLimitWindow, usageLimitWindowFields)
KIVOKIT_RECORD_CODED_BY(AgentUsageLimits, usageLimitsFields)
KIVOKIT_RECORD_CODED_BY(AgentQuestionOption, questionOptionFields)
KIVOKIT_RECORD_CODED_BY(AgentQuestion, questionFields)
KIVOKIT_RECORD_CODED_BY(AgentForm, formFields)
KIVOKIT_RECORD_CODED_BY(AgentCommunication, communicationFields)
KIVOKIT_RECORD_CODED_BY(AgentQuestionAnswer, questionAnswerFields)
KIVOKIT_RECORD_CODED_BY(CompletedAgentCommunication, completedCommunicationFields)
KIVOKIT_RECORD_CODED_BY(AgentPermissionRequest, permissionRequestFields)
KIVOKIT_RECORD_CODED_BY(CompletedAgentPermissionRequest, completedPermissionRequestFields)
KIVOKIT_RECORD_CODED_BY(AgentState, agentStateFields)

std::size_t AgentQuestionOption::hash() const {
    // Equal options hash alike because the fields are fed in a fixed order. Leaving out a field
    // would keep that true but cause more collisions.
    std::size_t seed = 0;
    feed(seed, label);
    feed(seed, description);
    return seed;
}

// The options go through the range branch of feed, which calls the hash of each one in turn, so
// their order affects the result.
std::size_t AgentQuestion::hash() const {
    std::size_t seed = 0;
    feed(seed, id);
    feed(seed, header);
    feed(seed, question);
    feed(seed, options);
    feed(seed, multiSelect);
    feed(seed, allowCustom);
    feed(seed, required);
    return seed;
}

// Matches the status texts exactly, including case. Expired is the catch-all: a missing status or
// one not listed here, such as "cancelled" with a double l, ends up there.
CompletedAgentPermissionRequest::Outcome CompletedAgentPermissionRequest::outcome() const {
    if (status == QLatin1String("approved"))
        return Outcome::approved;
    if (status == QLatin1String("denied"))
        return Outcome::denied;
    if (status == QLatin1String("canceled"))
        return Outcome::canceled;
    return Outcome::expired;
}

// An id found in both maps counts as completed: with requests a and b and completed b, only a is
// pending. Without a completed map every request is pending. The result holds copies, so changing
// it does not touch the state.
std::map<QString, AgentPermissionRequest> AgentState::pendingRequests() const {
    std::map<QString, AgentPermissionRequest> pending;
    if (!requests)
        return pending;
    for (const auto& [id, request] : *requests)
        if (!completedRequests || !completedRequests->contains(id))
            pending.emplace(id, request);
    return pending;
}

// Works like pendingRequests but on its own pair of maps, so completing a permission request does
// not hide a communication that happens to have the same id.
std::map<QString, AgentCommunication> AgentState::pendingCommunications() const {
    std::map<QString, AgentCommunication> pending;
    if (!communications)
        return pending;
    for (const auto& [id, communication] : *communications)
        if (!completedCommunications || !completedCommunications->contains(id))
            pending.emplace(id, communication);
    return pending;
}

} // namespace KivoKit
