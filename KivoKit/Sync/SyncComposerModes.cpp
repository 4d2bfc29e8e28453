// Composer modes. A change rewrites and re-seals the session's whole metadata document, so it is edited as
// written: the three mode members are replaced and every other member, key and value, keeps its exact text.
// Going through a decoded record instead would rewrite numbers (a 64-bit unsigned integer as a double, 1.0 as
// 1) and drop what this toolkit does not know, for every other reader of the session.

#include "KivoKit/Sync/SyncComposerModes_p.h"

#include "KivoKit/Sync/JsonText_p.h"

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/Metadata.h"
#include "KivoKit/Models/SessionCrypto.h"
#include "KivoKit/Realtime/SyncRealtimeTransport.h"
#include "KivoKit/Sync/SyncAccountMirror_p.h"
#include "KivoKit/Sync/SyncRecords.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace KivoKit {

namespace {

using JsonText::skipSpace;
using JsonText::skipString;
using JsonText::skipValue;
using nlohmann::json;

// Requests after the first one when the server keeps reporting a newer version.
constexpr int maxMismatchRetries = 2;

// A session metadata document as written: its members in order, each value as its own JSON text, beside the
// decoded fields that the mode merge compares against.
class MetadataDocument {
public:
    MetadataDocument() = default; // the empty document

    // Throws when the bytes are not a session metadata document (not JSON, not an object, or a listed field
    // of the wrong type).
    static MetadataDocument parse(const QByteArray& bytes) {
        MetadataDocument document;
        document.m_fields = SessionMetadata::fromJson(Json::parseDocument(bytes));
        // Already validated by the parser: what is left is finding where each member starts and ends.
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        at = skipSpace(text, at);
        if (at >= text.size() || text[at] != '{')
            throw JsonText::Malformed();
        at = skipSpace(text, at + 1);
        if (at < text.size() && text[at] == '}')
            return document;
        for (;;) {
            if (at >= text.size() || text[at] != '"')
                throw JsonText::Malformed();
            const std::size_t keyEnd = skipString(text, at);
            const std::string_view keyText = text.substr(at, keyEnd - at);
            std::string key = json::parse(keyText).get<std::string>();
            at = skipSpace(text, keyEnd);
            if (at >= text.size() || text[at] != ':')
                throw JsonText::Malformed();
            at = skipSpace(text, at + 1);
            const std::size_t valueEnd = skipValue(text, at);
            document.m_members.push_back(
                {std::move(key), std::string(keyText), std::string(text.substr(at, valueEnd - at))});
            at = skipSpace(text, valueEnd);
            if (at < text.size() && text[at] == ',') {
                at = skipSpace(text, at + 1);
                continue;
            }
            if (at < text.size() && text[at] == '}')
                return document;
            throw JsonText::Malformed();
        }
    }

    const SessionMetadata& fields() const { return m_fields; }

    void apply(const SessionAgentModes& modes) {
        setText("permissionMode", modes.permissionMode, m_fields.permissionMode);
        setText("modelMode", modes.modelMode, m_fields.modelMode);
        setText("effortLevel", modes.effortLevel, m_fields.effortLevel);
    }

    QByteArray toJson() const {
        std::string text = "{";
        for (const Member& member : m_members) {
            if (text.size() > 1)
                text += ',';
            text += member.keyText;
            text += ':';
            text += member.value;
        }
        text += '}';
        return QByteArray::fromStdString(text);
    }

private:
    struct Member {
        std::string key;     // decoded, to find the mode members by
        std::string keyText; // as written, escapes included
        std::string value;   // JSON text
    };

    void setText(const std::string& key, const std::optional<QString>& value, std::optional<QString>& field) {
        if (!value)
            return;
        field = value;
        const std::string encoded = Json::dump(Json::text(*value)).toStdString();
        bool found = false;
        for (Member& member : m_members) { // a repeated key: every copy, so that no reader sees the old one
            if (member.key == key) {
                member.value = encoded;
                found = true;
            }
        }
        if (!found)
            m_members.push_back({key, json(key).dump(), encoded});
    }

    SessionMetadata m_fields;
    std::vector<Member> m_members;
};

// An encrypted metadata text opened; SyncError::sessionUnavailable when it does not open, so that nothing is
// written over a document that could not be read.
MetadataDocument openDocument(const SessionCrypto& crypto, const QString& sealed) {
    const std::optional<QByteArray> bytes = SessionCrypto::decodeBase64(sealed);
    if (!bytes)
        throw SyncError::sessionUnavailable();
    try {
        return MetadataDocument::parse(crypto.encryptor().decrypt(*bytes));
    } catch (const std::exception&) {
        throw SyncError::sessionUnavailable();
    }
}

QString seal(const SessionCrypto& crypto, const MetadataDocument& document) {
    return QString::fromLatin1(crypto.encryptor().encrypt(document.toJson()).toBase64());
}

// The requested values the server's document does not hold yet.
SessionAgentModes stillNeeded(const SessionAgentModes& requested, const SessionMetadata& server) {
    const auto needed = [](const std::optional<QString>& wanted, const std::optional<QString>& held) {
        return wanted && wanted != held ? wanted : std::nullopt;
    };
    return {needed(requested.permissionMode, server.permissionMode),
            needed(requested.modelMode, server.modelMode), needed(requested.effortLevel, server.effortLevel)};
}

bool isEmpty(const SessionAgentModes& modes) {
    return !modes.permissionMode && !modes.modelMode && !modes.effortLevel;
}

} // namespace

SyncComposerModes::SyncComposerModes(SyncAccountMirror& mirror,
                                     std::shared_ptr<SyncRealtimeTransport> realtime,
                                     CancellationToken lifetime)
    : m_mirror(mirror), m_realtime(std::move(realtime)), m_lifetime(std::move(lifetime)) {}

QCoro::Task<bool> SyncComposerModes::setModes(QString sessionId, SessionAgentModes modes) {
    const Session* record = m_mirror.session(sessionId);
    const SessionCrypto* held = m_mirror.sessionCrypto(sessionId);
    if (!record || !held)
        throw SyncError::sessionUnavailable();
    // Read once: retries go by the server's answers, not by a record that events may replace meanwhile.
    const SessionCrypto crypto = *held;
    MetadataDocument base = record->metadata ? openDocument(crypto, *record->metadata) : MetadataDocument();
    std::int64_t expectedVersion = record->metadataVersion;
    SessionAgentModes requested = std::move(modes);

    const CancellationToken life = m_lifetime;
    const auto realtime = m_realtime;
    for (int retries = 0;; ++retries) {
        MetadataDocument document = base;
        document.apply(requested);
        const QString sealed = seal(crypto, document);
        const RealtimeMetadataUpdate answer =
            co_await realtime->updateSessionMetadata(sessionId, expectedVersion, sealed);
        if (life.isCancelled())
            throw CancelledError();

        switch (answer.kind()) {
        case RealtimeMetadataUpdate::Kind::success:
            co_return m_mirror.applyMetadataAnswer(sessionId, answer.version(), answer.encryptedMetadata(),
                                                   crypto);
        case RealtimeMetadataUpdate::Kind::error:
            throw SyncError::sessionUnavailable();
        case RealtimeMetadataUpdate::Kind::versionMismatch:
            break;
        }
        MetadataDocument server = openDocument(crypto, answer.encryptedMetadata());
        const SessionAgentModes needed = stillNeeded(requested, server.fields());
        if (isEmpty(needed))
            co_return false; // the newer document arrives with the session's update event
        if (retries == maxMismatchRetries)
            throw SyncError::sessionUnavailable();
        base = std::move(server);
        requested = needed;
        expectedVersion = answer.version();
    }
}

} // namespace KivoKit
