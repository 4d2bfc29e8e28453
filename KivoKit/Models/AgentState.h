#pragma once

// The decrypted agent state of a session: what the agent waits for (permission requests, questions), what was
// decided, and pass-through fields. Every field is optional; a missing key and JSON null both mean absent; a
// present value of the wrong type anywhere fails the whole document. Keys not listed are dropped.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Support/JsonValue.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace KivoKit {

// Any JSON value; integers and doubles stay apart (see JsonValue).
using AgentStateValue = JsonValue;

// Reads any JSON value as an AgentStateValue; null becomes the null case.
AgentStateValue agentStateValueFromJson(const nlohmann::json& json, const CodingPath& path = {});

struct AgentUsageLimitWindow {
    std::optional<QString> id;
    std::optional<QString> label;
    std::optional<QString> status;
    std::optional<double> utilization;
    std::optional<std::int64_t> resetsAt;

    static AgentUsageLimitWindow fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentUsageLimitWindow&, const AgentUsageLimitWindow&) = default;
};

struct AgentUsageLimits {
    std::optional<std::int64_t> capturedAt;
    std::optional<std::vector<AgentUsageLimitWindow>> windows;

    static AgentUsageLimits fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentUsageLimits&, const AgentUsageLimits&) = default;
};

struct AgentQuestionOption {
    std::optional<QString> label;
    std::optional<QString> description;

    AgentQuestionOption() = default;
    AgentQuestionOption(std::optional<QString> label_, std::optional<QString> description_)
        : label(std::move(label_)), description(std::move(description_)) {}

    static AgentQuestionOption fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    std::size_t hash() const;
    friend bool operator==(const AgentQuestionOption&, const AgentQuestionOption&) = default;
};

struct AgentQuestion {
    std::optional<QString> id;
    std::optional<QString> header;
    std::optional<QString> question;
    std::optional<std::vector<AgentQuestionOption>> options;
    std::optional<bool> multiSelect;
    std::optional<bool> allowCustom;
    std::optional<bool> required;

    AgentQuestion() = default;
    AgentQuestion(std::optional<QString> id_, std::optional<QString> header_,
                  std::optional<QString> question_, std::optional<std::vector<AgentQuestionOption>> options_,
                  std::optional<bool> multiSelect_, std::optional<bool> allowCustom_,
                  std::optional<bool> required_)
        : id(std::move(id_)), header(std::move(header_)), question(std::move(question_)),
          options(std::move(options_)), multiSelect(multiSelect_), allowCustom(allowCustom_),
          required(required_) {}

    static AgentQuestion fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    std::size_t hash() const;
    friend bool operator==(const AgentQuestion&, const AgentQuestion&) = default;
};

struct AgentForm {
    std::optional<std::vector<AgentQuestion>> questions;

    AgentForm() = default;
    explicit AgentForm(std::optional<std::vector<AgentQuestion>> questions_)
        : questions(std::move(questions_)) {}

    static AgentForm fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentForm&, const AgentForm&) = default;
};

// A pending communication (a form of questions). Without a kind it counts as kind "form".
struct AgentCommunication {
    std::optional<QString> kind;
    std::optional<std::int64_t> createdAt;
    std::optional<QString> toolUseId;
    std::optional<QString> title;
    std::optional<AgentForm> form;

    AgentCommunication() = default;
    AgentCommunication(std::optional<QString> kind_, std::optional<std::int64_t> createdAt_,
                       std::optional<QString> toolUseId_, std::optional<QString> title_,
                       std::optional<AgentForm> form_)
        : kind(std::move(kind_)), createdAt(createdAt_), toolUseId(std::move(toolUseId_)),
          title(std::move(title_)), form(std::move(form_)) {}

    static AgentCommunication fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentCommunication&, const AgentCommunication&) = default;
};

struct AgentQuestionAnswer {
    std::optional<QStringList> options;
    std::optional<QString> custom;

    AgentQuestionAnswer() = default;
    AgentQuestionAnswer(std::optional<QStringList> options_, std::optional<QString> custom_)
        : options(std::move(options_)), custom(std::move(custom_)) {}

    static AgentQuestionAnswer fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentQuestionAnswer&, const AgentQuestionAnswer&) = default;
};

// A settled communication: the fields of AgentCommunication, flat, and how it was settled.
struct CompletedAgentCommunication {
    std::optional<QString> kind;
    std::optional<std::int64_t> createdAt;
    std::optional<QString> toolUseId;
    std::optional<QString> title;
    std::optional<AgentForm> form;
    std::optional<std::int64_t> completedAt;
    std::optional<QString> status; // an answer sent by a client carries "answered"
    std::optional<std::map<QString, AgentQuestionAnswer>> answers;

    static CompletedAgentCommunication fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const CompletedAgentCommunication&, const CompletedAgentCommunication&) = default;
};

struct AgentPermissionRequest {
    std::optional<QString> tool;
    std::optional<AgentStateValue> arguments;
    std::optional<std::int64_t> createdAt;
    std::optional<QString> toolUseId;

    static AgentPermissionRequest fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentPermissionRequest&, const AgentPermissionRequest&) = default;
};

// A decided permission request. "allowedTools" and "allowTools" are two separate fields, each read and
// written under its own key; a reader that wants the list takes allowTools when present, else allowedTools.
struct CompletedAgentPermissionRequest {
    enum class Outcome { approved, denied, canceled, expired };

    std::optional<QString> tool;
    std::optional<AgentStateValue> arguments;
    std::optional<std::int64_t> createdAt;
    std::optional<std::int64_t> completedAt;
    std::optional<QString> status;
    std::optional<QString> reason;
    std::optional<QString> mode;
    std::optional<QStringList> allowedTools;
    std::optional<QStringList> allowTools;
    std::optional<QString> decision;
    std::optional<QString> toolUseId;

    // "approved", "denied", "canceled"; any other status, or none, is expired.
    Outcome outcome() const;
    // allowTools when present, else allowedTools.
    std::optional<QStringList> effectiveAllowTools() const { return allowTools ? allowTools : allowedTools; }

    static CompletedAgentPermissionRequest fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const CompletedAgentPermissionRequest&,
                           const CompletedAgentPermissionRequest&) = default;
};

struct AgentState {
    std::optional<bool> controlledByUser;
    std::optional<AgentUsageLimits> usageLimits;
    std::optional<std::map<QString, AgentCommunication>> communications;
    std::optional<std::map<QString, CompletedAgentCommunication>> completedCommunications;
    std::optional<std::map<QString, AgentPermissionRequest>> requests;
    std::optional<std::map<QString, CompletedAgentPermissionRequest>> completedRequests;
    std::optional<AgentStateValue> agentGoalStatus;

    // Requests whose id has no entry in completedRequests, and likewise for communications.
    std::map<QString, AgentPermissionRequest> pendingRequests() const;
    std::map<QString, AgentCommunication> pendingCommunications() const;

    static AgentState fromJson(const nlohmann::json& json, const CodingPath& path = {});
    nlohmann::json toJson() const;
    friend bool operator==(const AgentState&, const AgentState&) = default;
};

} // namespace KivoKit

template <> struct std::hash<KivoKit::AgentQuestionOption> {
    std::size_t operator()(const KivoKit::AgentQuestionOption& v) const noexcept { return v.hash(); }
};
template <> struct std::hash<KivoKit::AgentQuestion> {
    std::size_t operator()(const KivoKit::AgentQuestion& v) const noexcept { return v.hash(); }
};
