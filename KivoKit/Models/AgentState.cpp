#include "KivoKit/Models/AgentState.h"

#include <QHashFunctions>

namespace KivoKit {

using Json::ObjectReader;
using Json::ObjectWriter;

namespace {

template <typename T> std::vector<T> readList(const nlohmann::json& value, const CodingPath& path) {
    return Json::readArray(value, path, &T::fromJson);
}

template <typename T> std::map<QString, T> readMapOf(const nlohmann::json& value, const CodingPath& path) {
    return Json::readMap(value, path, &T::fromJson);
}

template <typename T> nlohmann::json writeList(const std::vector<T>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& value : values)
        array.push_back(value.toJson());
    return array;
}

template <typename T> nlohmann::json writeMap(const std::map<QString, T>& values) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : values)
        object[key.toStdString()] = value.toJson();
    return object;
}

nlohmann::json writeValue(const AgentStateValue& value) {
    return value.toJson();
}

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T> void feed(std::size_t& seed, const std::optional<T>& value) {
    combine(seed, value ? 1 : 0);
    if (value) {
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

AgentStateValue agentStateValueFromJson(const nlohmann::json& json, const CodingPath& path) {
    try {
        return JsonValue::fromJson(json);
    } catch (const UnsupportedJsonValue&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Unsupported JSON value");
    }
}

AgentUsageLimitWindow AgentUsageLimitWindow::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalString("id"), r.optionalString("label"), r.optionalString("status"),
            r.optionalDouble("utilization"), r.optionalInt("resetsAt")};
}

nlohmann::json AgentUsageLimitWindow::toJson() const {
    return ObjectWriter()
        .setOptional("id", id)
        .setOptional("label", label)
        .setOptional("status", status)
        .setOptional("utilization", utilization)
        .setOptional("resetsAt", resetsAt)
        .take();
}

AgentUsageLimits AgentUsageLimits::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalInt("capturedAt"), r.optional("windows", &readList<AgentUsageLimitWindow>)};
}

nlohmann::json AgentUsageLimits::toJson() const {
    return ObjectWriter()
        .setOptional("capturedAt", capturedAt)
        .setOptional("windows", windows, &writeList<AgentUsageLimitWindow>)
        .take();
}

AgentQuestionOption AgentQuestionOption::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalString("label"), r.optionalString("description")};
}

nlohmann::json AgentQuestionOption::toJson() const {
    return ObjectWriter().setOptional("label", label).setOptional("description", description).take();
}

std::size_t AgentQuestionOption::hash() const {
    std::size_t seed = 0;
    feed(seed, label);
    feed(seed, description);
    return seed;
}

AgentQuestion AgentQuestion::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalString("id"),        r.optionalString("header"),
            r.optionalString("question"),  r.optional("options", &readList<AgentQuestionOption>),
            r.optionalBool("multiSelect"), r.optionalBool("allowCustom"),
            r.optionalBool("required")};
}

nlohmann::json AgentQuestion::toJson() const {
    return ObjectWriter()
        .setOptional("id", id)
        .setOptional("header", header)
        .setOptional("question", question)
        .setOptional("options", options, &writeList<AgentQuestionOption>)
        .setOptional("multiSelect", multiSelect)
        .setOptional("allowCustom", allowCustom)
        .setOptional("required", required)
        .take();
}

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

AgentForm AgentForm::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return AgentForm(r.optional("questions", &readList<AgentQuestion>));
}

nlohmann::json AgentForm::toJson() const {
    return ObjectWriter().setOptional("questions", questions, &writeList<AgentQuestion>).take();
}

AgentCommunication AgentCommunication::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalString("kind"), r.optionalInt("createdAt"), r.optionalString("toolUseId"),
            r.optionalString("title"), r.optional("form", &AgentForm::fromJson)};
}

nlohmann::json AgentCommunication::toJson() const {
    return ObjectWriter()
        .setOptional("kind", kind)
        .setOptional("createdAt", createdAt)
        .setOptional("toolUseId", toolUseId)
        .setOptional("title", title)
        .setOptional("form", form, [](const AgentForm& f) { return f.toJson(); })
        .take();
}

AgentQuestionAnswer AgentQuestionAnswer::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalStringList("options"), r.optionalString("custom")};
}

nlohmann::json AgentQuestionAnswer::toJson() const {
    return ObjectWriter().setOptional("options", options).setOptional("custom", custom).take();
}

CompletedAgentCommunication CompletedAgentCommunication::fromJson(const nlohmann::json& json,
                                                                  const CodingPath& path) {
    const ObjectReader r(json, path);
    CompletedAgentCommunication c;
    c.kind = r.optionalString("kind");
    c.createdAt = r.optionalInt("createdAt");
    c.toolUseId = r.optionalString("toolUseId");
    c.title = r.optionalString("title");
    c.form = r.optional("form", &AgentForm::fromJson);
    c.completedAt = r.optionalInt("completedAt");
    c.status = r.optionalString("status");
    c.answers = r.optional("answers", &readMapOf<AgentQuestionAnswer>);
    return c;
}

nlohmann::json CompletedAgentCommunication::toJson() const {
    return ObjectWriter()
        .setOptional("kind", kind)
        .setOptional("createdAt", createdAt)
        .setOptional("toolUseId", toolUseId)
        .setOptional("title", title)
        .setOptional("form", form, [](const AgentForm& f) { return f.toJson(); })
        .setOptional("completedAt", completedAt)
        .setOptional("status", status)
        .setOptional("answers", answers, &writeMap<AgentQuestionAnswer>)
        .take();
}

AgentPermissionRequest AgentPermissionRequest::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    return {r.optionalString("tool"), r.optional("arguments", &agentStateValueFromJson),
            r.optionalInt("createdAt"), r.optionalString("toolUseId")};
}

nlohmann::json AgentPermissionRequest::toJson() const {
    return ObjectWriter()
        .setOptional("tool", tool)
        .setOptional("arguments", arguments, &writeValue)
        .setOptional("createdAt", createdAt)
        .setOptional("toolUseId", toolUseId)
        .take();
}

CompletedAgentPermissionRequest::Outcome CompletedAgentPermissionRequest::outcome() const {
    if (status == QLatin1String("approved"))
        return Outcome::approved;
    if (status == QLatin1String("denied"))
        return Outcome::denied;
    if (status == QLatin1String("canceled"))
        return Outcome::canceled;
    return Outcome::expired;
}

CompletedAgentPermissionRequest CompletedAgentPermissionRequest::fromJson(const nlohmann::json& json,
                                                                          const CodingPath& path) {
    const ObjectReader r(json, path);
    CompletedAgentPermissionRequest c;
    c.tool = r.optionalString("tool");
    c.arguments = r.optional("arguments", &agentStateValueFromJson);
    c.createdAt = r.optionalInt("createdAt");
    c.completedAt = r.optionalInt("completedAt");
    c.status = r.optionalString("status");
    c.reason = r.optionalString("reason");
    c.mode = r.optionalString("mode");
    c.allowedTools = r.optionalStringList("allowedTools");
    c.allowTools = r.optionalStringList("allowTools");
    c.decision = r.optionalString("decision");
    c.toolUseId = r.optionalString("toolUseId");
    return c;
}

nlohmann::json CompletedAgentPermissionRequest::toJson() const {
    return ObjectWriter()
        .setOptional("tool", tool)
        .setOptional("arguments", arguments, &writeValue)
        .setOptional("createdAt", createdAt)
        .setOptional("completedAt", completedAt)
        .setOptional("status", status)
        .setOptional("reason", reason)
        .setOptional("mode", mode)
        .setOptional("allowedTools", allowedTools)
        .setOptional("allowTools", allowTools)
        .setOptional("decision", decision)
        .setOptional("toolUseId", toolUseId)
        .take();
}

std::map<QString, AgentPermissionRequest> AgentState::pendingRequests() const {
    std::map<QString, AgentPermissionRequest> pending;
    if (!requests)
        return pending;
    for (const auto& [id, request] : *requests)
        if (!completedRequests || !completedRequests->contains(id))
            pending.emplace(id, request);
    return pending;
}

std::map<QString, AgentCommunication> AgentState::pendingCommunications() const {
    std::map<QString, AgentCommunication> pending;
    if (!communications)
        return pending;
    for (const auto& [id, communication] : *communications)
        if (!completedCommunications || !completedCommunications->contains(id))
            pending.emplace(id, communication);
    return pending;
}

AgentState AgentState::fromJson(const nlohmann::json& json, const CodingPath& path) {
    const ObjectReader r(json, path);
    AgentState s;
    s.controlledByUser = r.optionalBool("controlledByUser");
    s.usageLimits = r.optional("usageLimits", &AgentUsageLimits::fromJson);
    s.communications = r.optional("communications", &readMapOf<AgentCommunication>);
    s.completedCommunications =
        r.optional("completedCommunications", &readMapOf<CompletedAgentCommunication>);
    s.requests = r.optional("requests", &readMapOf<AgentPermissionRequest>);
    s.completedRequests = r.optional("completedRequests", &readMapOf<CompletedAgentPermissionRequest>);
    s.agentGoalStatus = r.optional("agentGoalStatus", &agentStateValueFromJson);
    return s;
}

nlohmann::json AgentState::toJson() const {
    return ObjectWriter()
        .setOptional("controlledByUser", controlledByUser)
        .setOptional("usageLimits", usageLimits, [](const AgentUsageLimits& u) { return u.toJson(); })
        .setOptional("communications", communications, &writeMap<AgentCommunication>)
        .setOptional("completedCommunications", completedCommunications,
                     &writeMap<CompletedAgentCommunication>)
        .setOptional("requests", requests, &writeMap<AgentPermissionRequest>)
        .setOptional("completedRequests", completedRequests, &writeMap<CompletedAgentPermissionRequest>)
        .setOptional("agentGoalStatus", agentGoalStatus, &writeValue)
        .take();
}

} // namespace KivoKit
