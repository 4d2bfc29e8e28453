// Session timelines: the server's encrypted messages of each open session (kept in memory and in the message
// cache) and the display lines made from them, paged in from the relay server and kept current by realtime
// messages.

#include "KivoKit/Sync/SyncCoordinator.h"

#include "KivoKit/Support/JsonValue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace KivoKit {

namespace {

// Every page request below asks for this many messages. A page may hold fewer, so whether more
// remain is judged by the page's messagesHasMore and by movement of the cursor, not by counting
// against this size.
constexpr std::int64_t pageSize = 100;

const QString placeholderText = QStringLiteral("无法解密");
const QString unparsableText = QStringLiteral("无法解析的消息");
const QString genericText = QStringLiteral("消息");

// The pointer goes into the map itself, not to a copy. Code that suspends must look the entry up
// again afterwards or copy the value first, because the map may change during a co_await.
template <typename Map, typename Key> auto* find(Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Only an object is the JSON these readers want; a bare scalar at the top level counts as not JSON.
std::optional<nlohmann::json> parseObject(const QByteArray& bytes) {
    // Malformed input and a parser exception both end as nullopt, so callers have a single "not an
    // object" case to handle and need no try of their own.
    try {
        nlohmann::json json =
            parseJsonWithDepthLimit(std::string_view(bytes.constData(), size_t(bytes.size())));
        if (json.is_object())
            return json;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The pointer refers to the string inside the parsed document, so it is usable only while that
// document lives unchanged; callers copy the text into a QString before the document goes away.
const std::string* stringMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

TimelineRole roleOf(const nlohmann::json& object) {
    const std::string* role = stringMember(object, "role");
    // A missing role and an unknown one differ: without a string role the message counts as
    // undecryptable, while a role string that timelineRoleFromRaw does not recognise is shown as a
    // session line.
    if (!role)
        return TimelineRole::undecryptable;
    return timelineRoleFromRaw(QString::fromStdString(*role)).value_or(TimelineRole::session);
}

QString previewOf(const nlohmann::json& object) {
    const nlohmann::json* content = objectMember(object, "content");
    if (!content)
        return genericText;
    // The first string found wins, in the order content.text, data.message, data.output,
    // data.ev.text. A value of another type is passed over: data {"message": 5, "output": "ok"}
    // previews as "ok". An empty string still counts as found.
    if (const std::string* text = stringMember(*content, "text"))
        return QString::fromStdString(*text);
    const nlohmann::json* data = objectMember(*content, "data");
    if (!data)
        return genericText;
    for (const char* key : {"message", "output"}) {
        if (const std::string* text = stringMember(*data, key))
            return QString::fromStdString(*text);
    }
    if (const nlohmann::json* event = objectMember(*data, "ev")) {
        if (const std::string* text = stringMember(*event, "text"))
            return QString::fromStdString(*text);
    }
    return genericText;
}

// The order of appended lines: by seq, lines still in the outbox last and in the order they were added.
double appendKey(const TimelineMessage& line) {
    // Infinity puts an outbox line behind any real seq whatever number localSeq is, and makes two
    // outbox lines compare equal, so the stable sort leaves them as added. Lines with seq local,
    // 7, 5 come out as 5, 7, local.
    return line.seq == TimelineMessage::localSeq ? std::numeric_limits<double>::infinity() : double(line.seq);
}

void sortAppended(QList<TimelineMessage>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TimelineMessage& a, const TimelineMessage& b) {
        return appendKey(a) < appendKey(b);
    });
}

bool sameLine(const TimelineMessage& a, const TimelineMessage& b) {
    // Two lines that both lack a localId are not the same on that account; without the presence
    // checks, two empty optionals would compare equal and unrelated messages would be taken for
    // one.
    return a.id == b.id || (a.localId && b.localId && *a.localId == *b.localId);
}

// A line of this client's own that the server has not given back yet (queued, sending, failed, or delivered
// but not fetched): only the outbox knows it, so a reload of the server's messages must not drop it.
bool isLocalLine(const TimelineMessage& line) {
    return line.seq == TimelineMessage::localSeq;
}

} // namespace

// --- Reading decrypted messages ----------------------------------------------------------------------------

TimelineRole SyncCoordinator::role(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    return object ? roleOf(*object) : TimelineRole::undecryptable;
}

QString SyncCoordinator::preview(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    return object ? previewOf(*object) : unparsableText;
}

// Reads whether a message starts or ends a turn. Nullopt means that it says nothing about it, and
// handleNewMessage then leaves the held activity alone, so it must not be treated as false.
std::optional<bool> SyncCoordinator::lifecycleThinking(const QByteArray& plaintext) {
    const auto object = parseObject(plaintext);
    if (!object)
        return std::nullopt;
    const nlohmann::json* content = objectMember(*object, "content");
    if (!content)
        return std::nullopt;
    const std::string* type = stringMember(*content, "type");
    const nlohmann::json* data = member(*content, "data");
    const std::string* dataType = data ? stringMember(*data, "type") : nullptr;
    // The event is fetched without a type check because stringMember already gives null for
    // anything that is not an object.
    const nlohmann::json* event = data ? member(*data, "ev") : nullptr;
    const std::string* eventKind = event ? stringMember(*event, "t") : nullptr;

    // The task markers count only inside an "acp" or "codex" content, whereas the turn events
    // below count under any content type. An "acp" content whose data type is none of these three
    // falls through to the event check.
    if (type && (*type == "acp" || *type == "codex") && dataType) {
        if (*dataType == "task_started")
            return true;
        if (*dataType == "task_complete" || *dataType == "turn_aborted")
            return false;
    }
    if (eventKind && *eventKind == "turn-start")
        return true;
    if (eventKind && *eventKind == "turn-end")
        return false;
    return std::nullopt;
}

// Makes one display line and does not let a decryption failure escape as an exception: a message
// that cannot be opened still gets a line with its id, seq and localId, so merging and ordering
// work for it like for the others.
TimelineMessage SyncCoordinator::timelineLine(const SessionMessage& message, const SessionCrypto& crypto) {
    TimelineMessage line;
    line.id = message.id;
    line.seq = message.seq;
    line.localId = message.localId;
    line.createdAt = message.createdAt;
    line.deliveryState = MessageDeliveryState::delivered;
    std::optional<nlohmann::json> object;
    try {
        const QByteArray plaintext = crypto.decryptMessage(message);
        // Read once for both fields: an open from the cache converts every message.
        object = parseObject(plaintext);
        if (!object) {
            line.role = TimelineRole::undecryptable;
            line.text = unparsableText;
            return line;
        }
    } catch (const std::exception&) {
        line.role = TimelineRole::undecryptable;
        line.text = placeholderText;
        // Set only when an exception was caught. A message that decrypts to something other than a
        // JSON object keeps the flag's default, which tells the two failures apart.
        line.isEncryptedPlaceholder = true;
        return line;
    }
    line.role = roleOf(*object);
    line.text = previewOf(*object);
    return line;
}

RawChatMessage SyncCoordinator::rawChatMessage(const SessionMessage& message, const SessionCrypto& crypto) {
    RawChatMessage raw;
    raw.id = message.id.toStdString();
    raw.seq = message.seq;
    if (message.localId)
        raw.localId = message.localId->toStdString();
    raw.createdAt = message.createdAt;
    // Set before anything can fail, so each early return and the catch below hand back a usable
    // record with this role and the default content. Unlike roleOf, a role string that is found is
    // kept verbatim, even an unknown one.
    raw.role = "undecryptable";
    try {
        const QByteArray plaintext = crypto.decryptMessage(message);
        JsonValue value = JsonValue::parse(std::string_view(plaintext.constData(), size_t(plaintext.size())));
        JsonValue::Object* object = value.objectValue();
        if (!object)
            return raw;
        const auto role = object->find("role");
        if (role == object->end() || !role->second.isString())
            return raw;
        raw.role = *role->second.stringValue();
        // The parsed value is local to this block, so its content can be moved out rather than
        // copied. An object with a role but no content keeps the default content.
        if (const auto content = object->find("content"); content != object->end())
            raw.content = std::move(content->second);
    } catch (const std::exception&) {
        // Not encrypted, not Base64, not opened or not JSON: an undecryptable message.
    }
    return raw;
}

// --- Merging -----------------------------------------------------------------------------------------------

std::pair<QList<TimelineMessage>, std::vector<SessionMessage>>
SyncCoordinator::mergeTimeline(QList<TimelineMessage> current, std::vector<SessionMessage> currentRaw,
                               const std::vector<SessionMessage>& incoming, const SessionCrypto& crypto) {
    // Raw messages and display lines are deduplicated separately: raw ones by id alone, lines by
    // localId first and then by id. A message can therefore be new to the raw list while its line
    // merely replaces one already shown.
    std::unordered_set<QString> rawIds;
    rawIds.reserve(currentRaw.size() + incoming.size());
    for (const SessionMessage& message : currentRaw)
        rawIds.insert(message.id);
    // Where each localId first appears, and how many lines carry each id: a page must not cost a scan of
    // the whole timeline per message.
    std::unordered_map<QString, qsizetype> firstWithLocalId;
    std::unordered_map<QString, int> idCount;
    for (qsizetype i = 0; i < current.size(); ++i) {
        if (current[i].localId)
            firstWithLocalId.emplace(*current[i].localId, i);
        ++idCount[current[i].id];
    }

    for (const SessionMessage& message : incoming) {
        if (rawIds.insert(message.id).second)
            currentRaw.push_back(message);
        TimelineMessage line = timelineLine(message, crypto);
        if (line.localId) {
            if (const auto slot = firstWithLocalId.find(*line.localId); slot != firstWithLocalId.end()) {
                TimelineMessage& replaced = current[slot->second];
                // The replaced line's id gives up its count and the server's id takes one. Say a
                // queued line with id "x" and localId "a" meets message "m9" with localId "a": "x"
                // drops to 0 and "m9" rises to 1, so a repeat of "m9" without a localId is skipped
                // below.
                --idCount[replaced.id];
                ++idCount[line.id];
                replaced = std::move(line);
                continue;
            }
        }
        // An entry may remain with a count of 0 after a replacement, so finding the id is not
        // enough; only a positive count means that a line still carries it.
        if (const auto count = idCount.find(line.id); count != idCount.end() && count->second > 0)
            continue;
        if (line.localId)
            firstWithLocalId.emplace(*line.localId, current.size());
        ++idCount[line.id];
        current.append(std::move(line));
    }

    // Outbox lines all share the same seq, so among themselves they are ordered by createdAt here.
    std::stable_sort(current.begin(), current.end(), [](const TimelineMessage& a, const TimelineMessage& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.createdAt < b.createdAt;
    });
    // Callers take front() and back() of this list as the oldest and newest seq, so it must leave
    // here in ascending order.
    std::stable_sort(currentRaw.begin(), currentRaw.end(),
                     [](const SessionMessage& a, const SessionMessage& b) { return a.seq < b.seq; });
    return {std::move(current), std::move(currentRaw)};
}

void SyncCoordinator::appendTimeline(const QString& sessionId, const TimelineMessage& message) {
    // The subscript creates an entry for a session that has none, and from then on
    // handleNewMessage treats that session as open.
    QList<TimelineMessage>& lines = m_openTimelines[sessionId];
    // A line already present is left as it stands; this overload does not update it. Replacing an
    // outbox line with the server's copy is the work of the overload below.
    const bool known = std::any_of(lines.begin(), lines.end(),
                                   [&](const TimelineMessage& line) { return sameLine(line, message); });
    if (!known)
        lines.append(message);
    sortAppended(lines);
}

void SyncCoordinator::appendTimeline(const SessionCrypto& crypto, const QString& sessionId,
                                     const SessionMessage& message) {
    TimelineMessage line = timelineLine(message, crypto);
    QList<TimelineMessage>& lines = m_openTimelines[sessionId];
    // The server giving back a message of ours takes the place of its local line, as a fetched page does;
    // a second line would sit below every later reply until the session was opened again.
    const auto local =
        line.localId
            ? std::find_if(lines.begin(), lines.end(),
                           [&](const TimelineMessage& entry) { return entry.localId == line.localId; })
            : lines.end();
    if (local != lines.end()) {
        *local = std::move(line);
        // The line has just changed from the outbox's seq to the server's, so it may have to move
        // above lines that are still queued.
        sortAppended(lines);
    } else {
        // Without a matching localId the other overload decides, which drops the line if its id is
        // already shown.
        appendTimeline(sessionId, line);
    }
    // The raw list is kept apart from the lines and needs its own id check. handleNewMessage comes
    // here only for the seq right after the cursor, so pushing at the end fits the ascending
    // order.
    std::vector<SessionMessage>& raw = m_rawTimelines[sessionId];
    if (std::none_of(raw.begin(), raw.end(),
                     [&](const SessionMessage& held) { return held.id == message.id; }))
        raw.push_back(message);
}

// Replaces the session's timeline with the cached messages, then carries the outbox lines over at
// the end. The cached messages must come in ascending seq order, since the first and last of them
// become the cursors.
void SyncCoordinator::showCachedMessages(const QString& sessionId, std::vector<SessionMessage> cached,
                                         const SessionCrypto& crypto) {
    QList<TimelineMessage> lines;
    lines.reserve(qsizetype(cached.size()));
    for (const SessionMessage& message : cached)
        lines.append(timelineLine(message, crypto));
    // The cache holds server messages only: what the outbox still shows stays, unless the cache already
    // has the server's copy of it.
    if (const QList<TimelineMessage>* previous = find(m_openTimelines, sessionId)) {
        std::unordered_set<QString> ids;
        std::unordered_set<QString> localIds;
        for (const TimelineMessage& line : lines) {
            ids.insert(line.id);
            if (line.localId)
                localIds.insert(*line.localId);
        }
        for (const TimelineMessage& line : *previous) {
            if (isLocalLine(line) && !ids.contains(line.id) &&
                !(line.localId && localIds.contains(*line.localId)))
                lines.append(line);
        }
    }
    // The cursors are read before `cached` is moved into the map below. An empty cache leaves them
    // untouched, so no cursor is invented for a session of which nothing is known.
    if (!cached.empty()) {
        m_lastSequence.insert_or_assign(sessionId, cached.back().seq);
        m_oldestSequence.insert_or_assign(sessionId, cached.front().seq);
    }
    m_openTimelines.insert_or_assign(sessionId, std::move(lines));
    m_rawTimelines.insert_or_assign(sessionId, std::move(cached));
}

QCoro::Task<void> SyncCoordinator::fetchNewestPage(QString sessionId) {
    // The token and the API object are copied before suspending, and the token is checked before
    // any member is touched again: the coordinator's lifetime may have ended while the request was
    // in flight.
    const CancellationToken life = m_lifetime.token();
    const KivoAPI api = m_api;
    const MessagePage page = co_await api.latestMessages(sessionId, pageSize, life);
    if (life.isCancelled())
        throw CancelledError();
    // Looked up only after the wait, as the session's keys may have been dropped or replaced
    // meanwhile.
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    // Merged into what is there now rather than replacing it: the outbox's lines, and lines that arrived
    // while the page was in flight, stay.
    const std::vector<SessionMessage>& raw = mergePage(sessionId, page.messages(), *crypto);
    // A session without messages gets 0 for both cursors. loadOlderMessages then returns false at
    // once, and a first realtime message with seq 1 follows directly on 0 and is appended without
    // a fetch.
    m_lastSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.back().seq);
    m_oldestSequence.insert_or_assign(sessionId, raw.empty() ? 0 : raw.front().seq);
}

// The one path by which fetched pages enter the timeline: merge, write the full raw list to the
// cache, then store lines and raw messages. The returned reference points at the stored list, so
// callers read their cursors from it before suspending again.
const std::vector<SessionMessage>& SyncCoordinator::mergePage(const QString& sessionId,
                                                              const std::vector<SessionMessage>& incoming,
                                                              const SessionCrypto& crypto) {
    const std::vector<SessionMessage>* held = find(m_rawTimelines, sessionId);
    auto [lines, raw] =
        mergeTimeline(timeline(sessionId), held ? *held : std::vector<SessionMessage>(), incoming, crypto);
    // Saved before the list is moved into the map; afterwards `raw` would have nothing dependable
    // left to write.
    m_disk.saveMessages(sessionId, raw);
    m_openTimelines.insert_or_assign(sessionId, std::move(lines));
    return m_rawTimelines.insert_or_assign(sessionId, std::move(raw)).first->second;
}

// --- Operations --------------------------------------------------------------------------------------------

QCoro::Task<QList<TimelineMessage>> SyncCoordinator::openSession(QString sessionId) {
    // With a cache, the stored messages are shown first and catchUp adds what is newer; it
    // swallows request failures, so the session opens without a connection. Without a cache, a
    // failure of fetchNewestPage reaches the caller.
    const CancellationToken life = m_lifetime.token();
    if (!m_sessionCryptos.contains(sessionId)) {
        co_await refreshAll();
        if (life.isCancelled())
            throw CancelledError();
        if (!m_sessionCryptos.contains(sessionId))
            throw SyncError::sessionUnavailable();
    }
    std::vector<SessionMessage> cached = m_disk.loadMessages(sessionId);
    if (cached.empty()) {
        co_await fetchNewestPage(sessionId);
        co_return timeline(sessionId);
    }
    showCachedMessages(sessionId, std::move(cached), m_sessionCryptos.at(sessionId));
    co_await catchUp(sessionId);
    // catchUp returns quietly when cancelled, so the token has to be checked here before the
    // timeline is read.
    if (life.isCancelled())
        throw CancelledError();
    co_return timeline(sessionId);
}

// Opens from disk without any request. Without keys, cached messages give an empty list and leave
// the timeline unopened, while no cache at all is an error. With keys, even an empty cache opens
// the timeline and keeps its outbox lines.
QList<TimelineMessage> SyncCoordinator::openCachedSession(const QString& sessionId) {
    std::vector<SessionMessage> cached = m_disk.loadMessages(sessionId);
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!crypto) {
        if (cached.empty())
            throw SyncError::sessionUnavailable();
        return {};
    }
    showCachedMessages(sessionId, std::move(cached), *crypto);
    return timeline(sessionId);
}

QCoro::Task<bool> SyncCoordinator::loadOlderMessages(QString sessionId) {
    const std::int64_t* held = find(m_oldestSequence, sessionId);
    // Sequence 1 is taken as the start of the history, and without a cursor there is no point to
    // page back from; neither case costs a request.
    if (!held || *held <= 1)
        co_return false;
    // Copied, because `held` points into a map that can change during the wait.
    const std::int64_t oldest = *held;
    const CancellationToken life = m_lifetime.token();
    const KivoAPI api = m_api;
    const MessagePage page = co_await api.messages(sessionId, MessageQuery::before(oldest), pageSize, life);
    if (life.isCancelled())
        throw CancelledError();
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    const std::vector<SessionMessage>& raw = mergePage(sessionId, page.messages(), *crypto);
    const std::int64_t newOldest = raw.empty() ? oldest : raw.front().seq;
    m_oldestSequence.insert_or_assign(sessionId, newOldest);
    // True only if the server reports more and this page moved the cursor back, so a caller that
    // repeats while it gets true cannot loop on one spot. From 250, a page of 150 to 249 gives 150
    // and passes the server's answer on. A missing flag counts as no more.
    co_return page.messagesHasMore().value_or(false) && newOldest < oldest;
}

bool SyncCoordinator::hasOlderMessages(const QString& sessionId) const {
    const std::int64_t* oldest = find(m_oldestSequence, sessionId);
    // Judged from the cursor alone, without asking the server.
    return oldest && *oldest > 1;
}

QList<TimelineMessage> SyncCoordinator::timeline(const QString& sessionId) const {
    const QList<TimelineMessage>* lines = find(m_openTimelines, sessionId);
    return lines ? *lines : QList<TimelineMessage>();
}

QCoro::Task<QByteArray> SyncCoordinator::downloadAttachment(QString sessionId, QString ref) {
    const SessionCrypto* held = find(m_sessionCryptos, sessionId);
    if (!held)
        throw SyncError::sessionUnavailable();
    // Nothing below touches the coordinator again.
    const SessionCrypto crypto = *held;
    const KivoAPI api = m_api;
    const CancellationToken life = m_lifetime.token();
    // Two requests: the first gives the URL for the reference, the second fetches the encrypted
    // bytes, which are opened with the copied keys. A failure in any step goes to the caller.
    const QString url = co_await api.requestAttachmentDownload(sessionId, ref, life);
    const QByteArray sealed = co_await api.downloadAttachment(url, life);
    co_return crypto.decryptBlob(sealed);
}

std::vector<RawChatMessage> SyncCoordinator::rawChatMessages(const QString& sessionId) const {
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!crypto)
        throw SyncError::sessionUnavailable();
    // Sorting pointers avoids copying the encrypted messages. They stay valid because this
    // function neither suspends nor changes the raw list. A session with keys but no loaded
    // messages gives an empty result.
    std::vector<const SessionMessage*> ordered;
    if (const std::vector<SessionMessage>* raw = find(m_rawTimelines, sessionId)) {
        ordered.reserve(raw->size());
        for (const SessionMessage& message : *raw)
            ordered.push_back(&message);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const SessionMessage* a, const SessionMessage* b) {
        return a->seq != b->seq ? a->seq < b->seq : a->createdAt < b->createdAt;
    });
    std::vector<RawChatMessage> messages;
    messages.reserve(ordered.size());
    for (const SessionMessage* message : ordered)
        messages.push_back(rawChatMessage(*message, *crypto));
    return messages;
}

// --- Keeping open timelines current ------------------------------------------------------------------------

QCoro::Task<void> SyncCoordinator::catchUp(QString sessionId) {
    const CancellationToken life = m_lifetime.token();
    const KivoAPI api = m_api;
    const std::vector<SessionMessage>* known = find(m_rawTimelines, sessionId);
    if (!m_lastSequence.contains(sessionId) && (!known || known->empty())) {
        // Nothing of the server's is known, only lines the outbox added: paging forward from 0 would walk
        // the whole history. The newest page brings the server's copies of what was just sent; older
        // messages load on demand as for any session opened without a cache.
        try {
            co_await fetchNewestPage(sessionId);
        } catch (const std::exception&) {
        }
        co_return;
    }
    // Stays 0 when raw messages are held but no last seq was recorded; the listing then starts
    // from the beginning and the merge drops what is already there.
    std::int64_t cursor = 0;
    if (const std::int64_t* last = find(m_lastSequence, sessionId))
        cursor = *last;
    // Each round asks for what follows the cursor. From 40, a page of 41 to 140 with more to come
    // moves it to 140; a page of 141 to 180 with no more ends the loop. Each page is saved as it
    // is merged, so a later failure loses nothing already fetched.
    for (;;) {
        std::optional<MessagePage> page;
        try {
            page = co_await api.messages(sessionId, MessageQuery::after(cursor), pageSize, life);
        } catch (const std::exception&) {
            co_return; // what earlier pages brought stays
        }
        // Checked before any member is touched. This returns rather than throws, so a caller that
        // goes on to use the coordinator must check its own token.
        if (life.isCancelled())
            co_return;
        const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
        if (!crypto)
            co_return;
        const std::vector<SessionMessage>& raw = mergePage(sessionId, page->messages(), *crypto);
        std::int64_t newLast = raw.empty() ? cursor : raw.back().seq;
        // An in-order message that arrived while the page was in flight may have moved the cursor on.
        if (const std::int64_t* last = find(m_lastSequence, sessionId))
            newLast = std::max(newLast, *last);
        m_lastSequence.insert_or_assign(sessionId, newLast);
        // A page that moved nothing forward ends the loop even when the server says there is more.
        if (!page->messagesHasMore().value_or(false) || newLast <= cursor)
            co_return;
        cursor = newLast;
    }
}

// Both parameters are taken by value, since the coroutine can outlive the caller's objects across
// its waits.
QCoro::Task<void> SyncCoordinator::handleNewMessage(QString sessionId, SessionMessage message) {
    const SessionCrypto* crypto = find(m_sessionCryptos, sessionId);
    if (!crypto) {
        co_await refreshAll(); // the message itself comes with the session's timeline when it is opened
        co_return;
    }
    if (Session* record = find(m_sessionRecords, sessionId)) {
        // The record is patched whether or not the timeline is open, so that the session list
        // shows the new activity time for closed sessions too.
        record->seq = message.seq;
        record->updatedAt = message.createdAt;
        std::optional<bool> thinking;
        // A message that cannot be decrypted only leaves `thinking` empty; the record's new seq
        // and time stand.
        try {
            thinking = lifecycleThinking(crypto->decryptMessage(message));
        } catch (const std::exception&) {
        }
        if (thinking) {
            const SessionActivity* held = find(m_activities, sessionId);
            // With no activity held yet, one is started from the record's own active state, so
            // that setting the thinking flag does not change whether the session appears active.
            SessionActivity activity =
                held ? *held : SessionActivity{record->active, record->activeAt, false};
            activity.thinking = *thinking;
            m_activities.insert_or_assign(sessionId, activity);
        }
        rebuildApprovalsAndSessions();
    }
    if (!m_openTimelines.contains(sessionId)) {
        rebuildApprovalsAndSessions();
        co_return;
    }
    const std::int64_t* last = find(m_lastSequence, sessionId);
    // Only the direct successor is appended: with the cursor at 40, seq 41 goes in here, while 40
    // or 43 goes to catchUp, which asks for what follows 40. The limit check comes first because
    // adding 1 to the largest value would overflow.
    if (last && *last < std::numeric_limits<std::int64_t>::max() && message.seq == *last + 1) {
        appendTimeline(*crypto, sessionId, message);
        m_lastSequence.insert_or_assign(sessionId, message.seq);
        // Saved after the append so that the cache includes this message and the next open resumes
        // from its seq.
        m_disk.saveMessages(sessionId, m_rawTimelines[sessionId]);
        rebuildApprovalsAndSessions();
        co_return;
    }
    // No cursor, a gap or a repeat: the server's listing decides.
    co_await catchUp(sessionId);
}

} // namespace KivoKit
