// Session control: the encrypted procedure calls that answer an agent, end or interrupt it, and start, stop,
// resume or browse on one of the user's machines. Only the method names, the parameter documents and the
// reading of the answers are ours; what the agent or the machine does with a call is theirs.

#include "KivoKit/Sync/SyncSessionControl_p.h"

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/RealtimeRecords.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Support/JsonNumbers.h"
#include "KivoKit/Sync/SyncAccountMirror_p.h"

namespace KivoKit {

namespace {

using nlohmann::json;

// Sent with "abort": the agent's own wording for a refused tool use, so that it stops and waits.
constexpr const char* abortReason =
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file "
    "edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to "
    "tell you how to proceed.";

// Copied: the call may outlive the mirror's entry.
std::optional<SessionCrypto> copied(const SessionCrypto* crypto) {
    return crypto ? std::optional(*crypto) : std::nullopt;
}

// Json::dump yields UTF-8 bytes and the transport's calls take text, so request documents built as
// JSON pass through here; resumeSession does the same conversion itself on its finished body.
QString paramsText(const json& params) {
    return QString::fromUtf8(Json::dump(params));
}

// Coroutine bodies build no JSON from initializer lists, which GCC 12 refuses inside a coroutine.
json object(const char* key, const QString& value) {
    return Json::ObjectWriter().set(key, value).take();
}

// One answer to question "q1" gives {"id":…,"kind":…,"status":"answered","answers":{"q1":{…}}}.
// The status is fixed, so this helper can only report a question as answered.
QString communicationReply(const QString& id, const QString& kind,
                           const std::map<QString, AgentQuestionAnswer>& answers) {
    // Started as an object, not a default json, so that an empty map is sent as {} and not as
    // null.
    json encoded = json::object();
    for (const auto& [questionId, answer] : answers)
        encoded[questionId.toStdString()] = answer.toJson();
    return paramsText(json{{"id", id.toStdString()},
                           {"kind", kind.toStdString()},
                           {"status", "answered"},
                           {"answers", std::move(encoded)}});
}

// A sealed field opened as a JSON document (an object or an array); none when any step fails.
std::optional<json> openDocument(const SessionEncryptor& encryptor, const QString& sealed) {
    // Two kinds of failure meet here: bad base64 comes back as an empty optional, while decrypting
    // and parsing report theirs by exception. Both end as nullopt, so the caller can't tell a
    // wrong key from a damaged field.
    const std::optional<QByteArray> bytes = SessionCrypto::decodeBase64(sealed);
    if (!bytes)
        return std::nullopt;
    try {
        return Json::parseDocument(encryptor.decrypt(*bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

SyncSessionControl::SyncSessionControl(const SyncAccountMirror& mirror,
                                       std::shared_ptr<SyncRealtimeTransport> realtime)
    : m_mirror(mirror), m_realtime(std::move(realtime)) {}

// The parameters are taken by value because they must live in the coroutine's frame: a reference
// to a caller's temporary would dangle once the call is suspended. The same holds for the other
// coroutines here.
QCoro::Task<void> SyncSessionControl::approve(QString sessionId, QString requestId,
                                              SyncPermissionDecision decision) {
    Q_UNUSED(requestId) // the decision names the request it answers
    const std::optional<SessionCrypto> crypto = copied(m_mirror.sessionCrypto(sessionId));
    // Missing keys are reported as an approval error here; the other session calls throw
    // sessionUnavailable for the same condition.
    if (!crypto)
        throw SyncError::approvalUnavailable();
    const QString params = paramsText(decision.toJson());
    // A local share of the transport keeps it alive while the call is suspended, even if this
    // object is destroyed meanwhile. For the same reason the coroutines here read no member after
    // their co_await.
    const auto realtime = m_realtime;
    // The answer is not read, so a caller learns only of failures that the call throws.
    co_await realtime->sessionRPC(sessionId, QStringLiteral("permission"), params, crypto->sharedEncryptor());
}

// The answers are keyed by question id. The kind is passed through unchanged, and the call's own
// answer is not read.
QCoro::Task<void> SyncSessionControl::answerCommunication(QString sessionId, QString communicationId,
                                                          std::map<QString, AgentQuestionAnswer> answers,
                                                          QString kind) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.sessionCrypto(sessionId));
    if (!crypto)
        throw SyncError::sessionUnavailable();
    const QString params = communicationReply(communicationId, kind, answers);
    const auto realtime = m_realtime;
    co_await realtime->sessionRPC(sessionId, QStringLiteral("communication"), params,
                                  crypto->sharedEncryptor());
}

// Unlike abort, this reads the answer and finishes normally only if it reports success. There is
// nothing to pass, so the parameters are an empty object.
QCoro::Task<void> SyncSessionControl::killSession(QString sessionId) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.sessionCrypto(sessionId));
    if (!crypto)
        throw SyncError::sessionUnavailable();
    const auto realtime = m_realtime;
    const QByteArray answer = co_await realtime->sessionRPC(sessionId, QStringLiteral("killSession"),
                                                            QStringLiteral("{}"), crypto->sharedEncryptor());
    const json document = Json::parseFragment(answer);
    const Json::ObjectReader reader(document, {});
    const bool success = reader.requiredBool("success");
    reader.optionalString("message"); // not shown, but part of the answer's shape
    // A refusal raises the same error as missing keys, so the caller can't tell the two apart.
    if (!success)
        throw SyncError::sessionUnavailable();
}

// The request goes to the session itself under the session's own keys, with the fixed wording
// above as its only parameter. Returning means the call was answered, not that the answer was
// checked.
QCoro::Task<void> SyncSessionControl::abort(QString sessionId) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.sessionCrypto(sessionId));
    if (!crypto)
        throw SyncError::sessionUnavailable();
    const QString params = paramsText(object("reason", QString::fromUtf8(abortReason)));
    const auto realtime = m_realtime;
    co_await realtime->sessionRPC(sessionId, QStringLiteral("abort"), params, crypto->sharedEncryptor());
}

// No session exists yet, so the request is sealed with the machine's keys. A machine that wants
// approval for the directory does not cause an exception: decodeSpawn returns
// DirectoryConfirmationRequired, and any second call with approvedNewDirectoryCreation set is left
// to the caller.
QCoro::Task<SpawnResult>
SyncSessionControl::spawnSession(QString machineId, QString directory, SyncAgent agent,
                                 std::optional<QString> permissionMode, std::optional<QString> modelMode,
                                 std::optional<QString> effortLevel, bool approvedNewDirectoryCreation) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.machineCrypto(machineId));
    if (!crypto)
        throw SyncError::machineUnavailable();
    const json params = Json::ObjectWriter()
                            .set("type", QStringLiteral("spawn-in-directory"))
                            .set("directory", directory)
                            .set("approvedNewDirectoryCreation", json(approvedNewDirectoryCreation))
                            .set("agent", rawValue(agent))
                            .setOptional("permissionMode", permissionMode)
                            .setOptional("modelMode", modelMode)
                            .setOptional("effortLevel", effortLevel)
                            .take();
    const auto realtime = m_realtime;
    const QByteArray answer = co_await realtime->machineRPC(machineId, QStringLiteral("spawn-kivo-session"),
                                                            paramsText(params), crypto->sharedEncryptor());
    co_return decodeSpawn(answer);
}

// Addressed to the machine, with the session id as a mere parameter, so it needs only the
// machine's keys and also works for a session whose keys the mirror lacks. killSession needs the
// session's keys instead.
QCoro::Task<void> SyncSessionControl::stopSession(QString machineId, QString sessionId) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.machineCrypto(machineId));
    if (!crypto)
        throw SyncError::machineUnavailable();
    const QString params = paramsText(object("sessionId", sessionId));
    const auto realtime = m_realtime;
    co_await realtime->machineRPC(machineId, QStringLiteral("stop-session"), params,
                                  crypto->sharedEncryptor());
}

QCoro::Task<SpawnResult> SyncSessionControl::resumeSession(QString machineId, QString sessionId,
                                                           SessionAgentModes modes) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.machineCrypto(machineId));
    if (!crypto)
        throw SyncError::machineUnavailable();
    // Built completely before the suspension, because resumeRequestBody works with pointers into
    // the mirror that may not stay valid across a co_await. The request is sent even when the body
    // carries no fallback.
    const QByteArray params = resumeRequestBody(machineId, sessionId, modes);
    const auto realtime = m_realtime;
    const QByteArray answer =
        co_await realtime->machineRPC(machineId, QStringLiteral("resume-kivo-session"),
                                      QString::fromUtf8(params), crypto->sharedEncryptor());
    co_return decodeSpawn(answer);
}

// Success needs both a true "success" and an "entries" list; otherwise the machine's "error" text,
// if given, becomes the exception's message.
QCoro::Task<QList<MachineDirectoryEntry>> SyncSessionControl::listDirectory(QString machineId, QString path) {
    const std::optional<SessionCrypto> crypto = copied(m_mirror.machineCrypto(machineId));
    if (!crypto)
        throw SyncError::machineUnavailable();
    const QString params = paramsText(object("path", path));
    const auto realtime = m_realtime;
    const QByteArray answer = co_await realtime->machineRPC(machineId, QStringLiteral("listDirectory"),
                                                            params, crypto->sharedEncryptor());
    const json document = Json::parseFragment(answer);
    const Json::ObjectReader reader(document, {});
    const bool success = reader.requiredBool("success");
    // Read as optional so that a refusal without a list still gets as far as its error text.
    const auto entries = reader.optional("entries", [](const json& value, const CodingPath& at) {
        return Json::readArray(value, at, [](const json& entry, const CodingPath& entryPath) {
            return MachineDirectoryEntry::fromJson(entry, entryPath);
        });
    });
    const std::optional<QString> error = reader.optionalString("error");
    // {"success":true} without entries throws with the default text, and
    // {"success":false,"error":"no access"} throws with "no access". An empty list is still a list
    // and is returned as an empty result.
    if (!success || !entries)
        throw SyncError::directoryListingUnavailable(
            error.value_or(QStringLiteral("Directory listing is unavailable")));
    co_return QList<MachineDirectoryEntry>(entries->begin(), entries->end());
}

// The first test that fails names why no fallback is sent; only a client that can open the session's record
// for that machine sends the record and its key along.
QByteArray SyncSessionControl::resumeRequestBody(const QString& machineId, const QString& sessionId,
                                                 const SessionAgentModes& modes) const {
    // The reason starts as the one for a missing record, so the first early return below can dump
    // the body untouched; later exits overwrite it through finish.
    json body = {{"sessionId", sessionId.toStdString()}, {"fallbackReason", "client-has-no-session-row"}};
    // Modes that are not set leave their key out. The model travels as "model" here but as
    // "modelMode" in spawnSession, so the two requests can't share their keys.
    if (modes.modelMode)
        body["model"] = modes.modelMode->toStdString();
    if (modes.permissionMode)
        body["permissionMode"] = modes.permissionMode->toStdString();
    // Holds the body by reference, so it dumps whatever has been added by the time it is called,
    // including the fallback.
    const auto finish = [&body](const char* reason) {
        body["fallbackReason"] = reason;
        return Json::dump(body);
    };

    // These pointers are used without a copy, which works because this function never suspends.
    const Session* record = m_mirror.session(sessionId);
    const SessionCrypto* crypto = m_mirror.sessionCrypto(sessionId);
    if (!record || !crypto || !record->metadata)
        return Json::dump(body);
    // Metadata the mirror can't supply counts as a mismatch too: without it nothing shows that the
    // session belongs to this machine. A session recorded on "m1" but resumed on "m2" stops here,
    // before its key is touched.
    const SessionMetadata* metadata = m_mirror.sessionMetadata(sessionId);
    if (!metadata || metadata->machineId != machineId)
        return finish("client-session-machine-mismatch");
    const std::optional<QByteArray>& dataKey = crypto->dataEncryptionKey();
    if (!dataKey)
        return finish("client-has-no-data-key");
    const SessionEncryptor& encryptor = crypto->encryptor();
    // The sealed metadata is opened afresh from the record, because the fallback carries the whole
    // document. Holding a key that fails to open it gives the same reason as holding none.
    std::optional<json> opened = openDocument(encryptor, *record->metadata);
    if (!opened)
        return finish("client-has-no-data-key");
    // The agent state is optional, unlike the metadata: if it is absent or can't be opened, the
    // fallback goes out with null in its place, still beside the record's agentStateVersion.
    std::optional<json> agentState;
    if (record->agentState)
        agentState = openDocument(encryptor, *record->agentState);

    // From here the body contains the session's data key in plain base64. It must leave only
    // through the call sealed with the machine's keys, and must not be logged.
    body["fallback"] = {{"metadata", std::move(*opened)},
                        {"metadataVersion", record->metadataVersion},
                        {"agentState", agentState ? std::move(*agentState) : json(nullptr)},
                        {"agentStateVersion", record->agentStateVersion},
                        {"seq", record->seq},
                        {"encryptionKey", dataKey->toBase64().toStdString()},
                        {"encryptionVariant", "dataKey"}};
    return finish("ok");
}

// Serves both spawning and resuming. An answer that is not an object with a text "type" throws
// invalidSpawnResult; one that has it always yields a result, with failures returned as Failed,
// not thrown.
SpawnResult SyncSessionControl::decodeSpawn(const QByteArray& answer) {
    json document;
    try {
        document = parseJsonWithDepthLimit(std::string_view(answer.constData(), std::size_t(answer.size())));
    } catch (const std::exception&) {
        throw SyncError::invalidSpawnResult();
    }
    if (!document.is_object())
        throw SyncError::invalidSpawnResult();
    const auto type = document.find("type");
    if (type == document.end() || !type->is_string())
        throw SyncError::invalidSpawnResult();
    // A field of the wrong type is treated like a missing one, so {"sessionId":5} gives none.
    const auto textOf = [&document](const char* key) -> std::optional<QString> {
        const auto it = document.find(key);
        if (it == document.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };

    // A reference into the document, not a copy, so the document must stay unchanged while it is
    // compared.
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "success") {
        // Success without a session id is of no use to the caller: it leaves this branch and ends
        // as Failed below.
        if (auto sessionId = textOf("sessionId"))
            return {SpawnResult::Success{std::move(*sessionId)}};
    } else if (kind == "pending") {
        // A number out of the 64-bit range is as useless as none: the default pause applies.
        std::int64_t retryAfter = 1000;
        // 250 gives a pause of 250, while a missing field or the text "250" leaves 1000. Zero and
        // negative numbers are not clamped here.
        const auto it = document.find("retryAfterMs");
        if (it != document.end() && it->is_number())
            retryAfter = JsonNumbers::truncatedInt64(*it).value_or(1000);
        return {SpawnResult::Pending{retryAfter}};
    } else if (kind == "requestToApproveDirectoryCreation") {
        // The directory may come back empty when the answer does not name one.
        return {SpawnResult::DirectoryConfirmationRequired{textOf("directory").value_or(QString())}};
    }
    // Reached by any type not handled above as well: {"type":"error","errorMessage":"disk full"}
    // gives Failed with "disk full", and without the message the default text is used.
    return {SpawnResult::Failed{textOf("errorMessage").value_or(QStringLiteral("Unknown spawn failure"))}};
}

} // namespace KivoKit
