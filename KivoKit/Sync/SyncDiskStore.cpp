/*
 * Turns the sync state held in memory into JSON files in one folder and back. Public loads and
 * saves build a path, take the folder's lock and go through a few shared helpers that read,
 * decode, encode and replace whole files. Message files take a path of their own: they are joined
 * from texts encoded one by one and read back the same way, with a whole-file parse as the
 * fallback. The helpers take no lock themselves, so whoever calls them during normal work must
 * already hold it.
 */
#include "KivoKit/Sync/SyncDiskStore.h"

#include "KivoKit/Support/AtomicFile.h"
#include "KivoKit/Support/JsonValue.h"
#include "KivoKit/Sync/JsonText_p.h"
#include "KivoKit/Support/LogCategories.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <sys/stat.h>

namespace KivoKit {

namespace {

const QString outboxName = QStringLiteral("Outbox.json");
const QString draftsName = QStringLiteral("Drafts.json");
const QString listCacheName = QStringLiteral("ListCache.json");
const QString sessionKeysName = QStringLiteral("SessionKeys.json");

// One lock per folder for the whole process: a store made for a wipe must not interleave with the file work
// of another store on the same folder.
std::shared_ptr<std::mutex> lockForFolder(const QString& folder) {
    // Guards only the registry and is held just for the lookup, so file work in one folder does
    // not block the making of a store for another.
    static std::mutex registryLock;
    static std::map<QString, std::weak_ptr<std::mutex>> registry;
    const std::lock_guard guard(registryLock);
    // The registry holds weak pointers, so a folder's mutex dies with its last store; this sweep
    // drops the entries left behind.
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    // For a new folder this inserts an empty weak pointer, whose lock() gives null, so a new
    // folder and an expired one both reach the creation below. Lookup and creation share one
    // guard; otherwise two stores made at once could get different mutexes.
    std::weak_ptr<std::mutex>& slot = registry[folder];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// Creates the missing folders of `path` with mode 0700; folders that exist keep their mode.
void makeFolders(const QString& path) {
    // For "/a/b" the parts are "", "a" and "b", and `built` grows as "", "/a", "/a/b". The empty
    // first part makes no folder but keeps the path absolute.
    const QStringList parts = QDir::cleanPath(path).split(QLatin1Char('/'));
    QString built;
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            built += QLatin1Char('/');
        built += parts[i];
        if (!parts[i].isEmpty())
            ::mkdir(QFile::encodeName(built).constData(), 0700);
    }
}

// Needed besides the mode given to mkdir, which has no effect on a folder that already exists.
void setOwnerOnly(const QString& folder) {
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// Missing and Failed are kept apart for the outbox: an absent file is normal, while one that
// exists but cannot be read has to be moved aside.
enum class ReadOutcome { Missing, Failed, Read };

// `error` is set only for Failed, and `bytes` is complete only for Read.
ReadOutcome readFile(const QString& path, QByteArray* bytes, QString* error) {
    if (!QFileInfo::exists(path))
        return ReadOutcome::Missing;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return ReadOutcome::Failed;
    }
    *bytes = file.readAll();
    // readAll() has no failure result and may return only part of the file, so the error state
    // decides whether the bytes count.
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Read;
}

// Reads and decodes a whole file; none when it is missing, unreadable or does not decode.
template <typename Decode>
auto loadFile(const QString& path, Decode decode) -> std::optional<decltype(decode(nlohmann::json()))> {
    QByteArray bytes;
    QString error;
    if (readFile(path, &bytes, &error) != ReadOutcome::Read)
        return std::nullopt;
    try {
        // Parsing and decoding share the try block, so text that is not JSON and JSON of the wrong
        // shape both end as none.
        return decode(Json::parseDocument(bytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Encodes and replaces the file atomically; a failure leaves the old file and is only logged (without
// content: the files hold user text).
template <typename Encode> bool writeFile(const QString& path, Encode encode) {
    QByteArray bytes;
    try {
        // The callers' encoders run here, inside the try block and before the file is touched, so
        // a value that cannot be encoded leaves the old file in place.
        bytes = Json::dump(encode());
    } catch (const std::exception&) {
        qCWarning(lcSyncDisk) << "not saved, cannot encode" << path;
        return false;
    }
    QString error;
    if (!AtomicFile::write(path, bytes, &error)) {
        qCWarning(lcSyncDisk).noquote() << "not saved:" << error;
        return false;
    }
    return true;
}

std::map<QString, QString> decodeStringMap(const nlohmann::json& json) {
    return Json::readMap(json, CodingPath(), &Json::readString);
}

nlohmann::json encodeStringMap(const std::map<QString, QString>& map) {
    // Starts as an object because a default JSON value is null: an empty map must be written as {}
    // and not as null.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : map)
        json[key.toStdString()] = Json::text(value);
    return json;
}

OutboxMap decodeOutbox(const nlohmann::json& json) {
    OutboxMap outbox;
    // The loop variable is a non-const reference so that each message list can be moved out of its
    // wrapper instead of copied.
    for (auto& [sessionId, session] : Json::readMap(json, CodingPath(), &PersistedOutboxSession::fromJson))
        outbox.emplace(sessionId, std::move(session.messages));
    return outbox;
}

nlohmann::json encodeOutbox(const OutboxMap& outbox) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [sessionId, messages] : outbox)
        json[sessionId.toStdString()] = PersistedOutboxSession{messages}.toJson();
    return json;
}

// Keeps the bytes of an outbox that cannot be read: they may hold the only copy of queued messages.
void moveAside(const QString& path, const QString& why) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Steps through names, not through time: with now = 1000 it tries the suffixes 1000 to 1099
    // without waiting and takes the first free one.
    for (qint64 ms = now; ms < now + 100; ++ms) {
        const QString target = path + QStringLiteral(".corrupt-") + QString::number(ms);
        if (QFileInfo::exists(target))
            continue; // two in one millisecond: never replace an earlier one
        if (QFile::rename(path, target)) {
            qCWarning(lcSyncDisk).noquote()
                << "the outbox could not be read (" + why + "); it was moved aside to" << target;
            return;
        }
        // Only a taken name is worth another try. When the rename itself fails, the file stays
        // where it is and the critical message below reports it.
        break;
    }
    qCCritical(lcSyncDisk).noquote() << "the outbox could not be read (" + why + ") nor moved aside:" << path;
}

// A message file in the layout saveMessageLines() writes, read one message at a time: each is then a small
// text for the JSON reader, where a whole file of thousands of messages would get a parser of its own, sized
// for it, on every load. None when the file has another layout (it is then read as one text); throws, as
// reading it whole would, when a message is not JSON or not a message.
std::optional<std::vector<SessionMessage>> readMessageLines(std::string_view text) {
    constexpr std::string_view head = "{\"messages\":[";
    constexpr std::string_view tail = "]}";
    // The two fixed parts take 13 + 2 = 15 bytes, which is exactly the file of an empty list. The
    // size check keeps the subtraction below from going under the head.
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() < head.size() + tail.size())
        return std::nullopt;
    // With messages of 40 and 50 bytes, end is 13 + 40 + 1 + 50 = 104. The first value stops at
    // 53, on the comma, so reading goes on at 54; the second stops at 104 and ends the loop. For
    // an empty list end is 13, and the loop never runs.
    const std::size_t end = text.size() - tail.size();
    std::vector<SessionMessage> messages;
    std::size_t at = head.size();
    try {
        while (at < end) {
            const std::size_t next = JsonText::skipValue(text, at);
            // A value must stop at a comma or exactly at the closing bracket; anything else means
            // another layout, and the messages read so far are dropped.
            if (next > end || (next < end && text[next] != ','))
                return std::nullopt;
            // Two levels below the file's top: the depth the whole file's reading allows there.
            messages.push_back(SessionMessage::fromJson(
                parseJsonWithDepthLimit(text.substr(at, next - at), JsonValue::maxNestingDepth - 2)));
            at = next < end ? next + 1 : next;
            if (at == end && next < end)
                return std::nullopt; // a comma before the closing bracket
        }
    } catch (const JsonText::Malformed&) {
        // A failed scan only rules out this fast path; the caller's whole-file parse then decides
        // whether the text is valid.
        return std::nullopt;
    }
    return messages;
}

template <typename T> void stableSortBySeq(std::vector<T>& messages) {
    std::stable_sort(messages.begin(), messages.end(), [](const T& a, const T& b) { return a.seq < b.seq; });
}

QString percentEncoded(char32_t ucs4) {
    QString encoded;
    // Works on UTF-8 bytes, so "/" gives "%2F" and the euro sign gives "%E2%82%AC". The cast to
    // uchar matters where char is signed: byte E2 would otherwise widen to a huge number instead
    // of two digits.
    for (const char byte : QString::fromUcs4(&ucs4, 1).toUtf8())
        encoded += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    return encoded;
}

} // namespace

SyncDiskStore::SyncDiskStore(const QString& directory) {
    if (directory.isEmpty()) {
        m_root = defaultDirectory();
        m_tightenRoot = true; // our own folder, also when an older version made it with a wider mode
    } else {
        // Made absolute once, so a later change of the working directory does not move the store.
        m_root = QDir::cleanPath(QFileInfo(directory).absoluteFilePath());
    }
    m_cacheRoot = m_root + QStringLiteral("/Messages");
    // Must come before the canonical path is asked for, since that is empty for a folder that does
    // not exist.
    createFolders();
    // Resolves symbolic links, so two stores that reach one folder by different paths share a
    // mutex. If the folder could not be made, the plain path serves as the key.
    const QString canonical = QFileInfo(m_root).canonicalFilePath();
    m_lock = lockForFolder(canonical.isEmpty() ? m_root : canonical);
}

QString SyncDiskStore::defaultDirectory() {
    return defaultDirectoryIn(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

QString SyncDiskStore::defaultDirectoryIn(const QString& dataFolder) {
    const QString base = dataFolder.isEmpty() ? QDir::tempPath() : dataFolder;
    return QDir::cleanPath(base + QStringLiteral("/Vantor/Sync"));
}

QString SyncDiskStore::messageFileName(const QString& sessionId) {
    QString name;
    name.reserve(sessionId.size() + 5);
    const qsizetype length = sessionId.size();
    for (qsizetype i = 0; i < length; ++i) {
        const QChar unit = sessionId[i];
        char32_t ucs4 = unit.unicode();
        qsizetype width = 1;
        // A pair is joined into one code point, because the letter test and the UTF-8 form need
        // the whole character; `width` then makes the loop skip the second half.
        if (unit.isHighSurrogate() && i + 1 < length && sessionId[i + 1].isLowSurrogate()) {
            ucs4 = QChar::surrogateToUcs4(unit, sessionId[i + 1]);
            width = 2;
        } else if (unit.isSurrogate()) {
            // Not valid UTF-16, so it has no UTF-8 form to encode: name it by its code units instead.
            QString raw = QStringLiteral("+");
            // Starts over from the first unit and ignores what `name` holds: "a" followed by a
            // lone D800 becomes "+0061D800.json". In a valid id a "+" is written as "%2B", so the
            // two forms cannot meet.
            for (const QChar c : sessionId)
                raw += QStringLiteral("%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper();
            return raw + QStringLiteral(".json");
        }
        // A slash is not kept, so "a/b" becomes "a%2Fb.json" and stays one file in the folder. The
        // percent sign is encoded too, as "%25", so an id that already looks encoded does not
        // clash with another.
        const bool kept = QChar::isLetterOrNumber(ucs4) || QChar::isMark(ucs4) || ucs4 == U'-' ||
                          ucs4 == U'.' || ucs4 == U'_' || ucs4 == U'~';
        if (kept)
            name += sessionId.mid(i, width);
        else
            name += percentEncoded(ucs4);
        i += width - 1;
    }
    return name + QStringLiteral(".json");
}

void SyncDiskStore::createFolders() const {
    // Makes the root as well, since it is the parent of this path.
    makeFolders(m_cacheRoot);
    // A folder chosen by the caller keeps its own mode; only the messages folder inside it is
    // always narrowed.
    if (m_tightenRoot)
        setOwnerOnly(m_root);
    setOwnerOnly(m_cacheRoot);
}

std::vector<SessionMessage> SyncDiskStore::loadMessages(const QString& sessionId) const {
    const std::lock_guard guard(*m_lock);
    QByteArray bytes;
    QString error;
    if (readFile(m_cacheRoot + QLatin1Char('/') + messageFileName(sessionId), &bytes, &error) !=
        ReadOutcome::Read)
        return {};
    std::vector<SessionMessage> messages;
    try {
        if (auto read = readMessageLines(std::string_view(bytes.constData(), std::size_t(bytes.size()))))
            messages = std::move(*read);
        else
            messages = PersistedMessageCache::fromJson(Json::parseDocument(bytes)).messages;
    } catch (const std::exception&) {
        // One bad message empties the whole result; a partly read timeline is not returned.
        return {};
    }
    stableSortBySeq(messages);
    return messages;
}

// Takes no lock here: saveMessageLines() locks the same mutex, which is not recursive, so holding
// it across that call would deadlock.
void SyncDiskStore::saveMessages(const QString& sessionId, const std::vector<SessionMessage>& messages) {
    std::vector<SessionMessage> cached;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(cached), &isCached);
    stableSortBySeq(cached);
    std::vector<QByteArray> lines;
    lines.reserve(cached.size());
    for (const SessionMessage& message : cached)
        lines.push_back(encodeMessage(message));
    saveMessageLines(sessionId, lines);
}

bool SyncDiskStore::isCached(const SessionMessage& message) {
    return message.content.t == QLatin1String("encrypted");
}

QByteArray SyncDiskStore::encodeMessage(const SessionMessage& message) {
    try {
        return Json::dump(message.toJson());
    } catch (const std::exception&) {
        // Empty can stand for failure because even the shortest JSON text has at least one
        // character.
        return {};
    }
}

void SyncDiskStore::saveMessageLines(const QString& sessionId, const std::vector<QByteArray>& lines) {
    const QString path = m_cacheRoot + QLatin1Char('/') + messageFileName(sessionId);
    // The layout of PersistedMessageCache as the JSON writer gives it: {"messages":[...]}.
    qsizetype size = 16;
    for (const QByteArray& line : lines) {
        // Every text is checked before anything is built, so one failed message keeps the old file
        // instead of writing a list with a gap.
        if (line.isEmpty()) {
            qCWarning(lcSyncDisk) << "not saved, cannot encode" << path;
            return;
        }
        // One extra byte per text for its comma; with the 16 at the start, which covers the 15
        // fixed bytes, the buffer does not have to grow.
        size += line.size() + 1;
    }
    QByteArray bytes;
    bytes.reserve(size);
    // Must match the head and tail in readMessageLines() byte for byte, or each load falls back to
    // parsing the file as one text.
    bytes += "{\"messages\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            bytes += ',';
        bytes += lines[i];
    }
    bytes += "]}";
    // Locked only for the write, so other stores do not wait while the text is put together.
    const std::lock_guard guard(*m_lock);
    QString error;
    if (!AtomicFile::write(path, bytes, &error))
        qCWarning(lcSyncDisk).noquote() << "not saved:" << error;
}

// The caller must hold the folder's lock. `present` becomes true only after a full decode, which
// lets deleteSession() tell an empty outbox from one that is missing or was moved aside.
OutboxMap SyncDiskStore::readOutbox(bool* present) const {
    const QString path = m_root + QLatin1Char('/') + outboxName;
    QByteArray bytes;
    QString error;
    switch (readFile(path, &bytes, &error)) {
    case ReadOutcome::Missing:
        *present = false;
        return {};
    case ReadOutcome::Failed:
        *present = false;
        moveAside(path, error);
        return {};
    case ReadOutcome::Read:
        break;
    }
    try {
        OutboxMap outbox = decodeOutbox(Json::parseDocument(bytes));
        *present = true;
        return outbox;
    } catch (const DecodingError& decodingError) {
        // The kind and place only: the parser's own text may quote the file, which holds user text.
        const std::string where = decodingError.codingPath.empty() ? "" : " at " + decodingError.codingPath;
        moveAside(path, QString::fromStdString(kindName(decodingError.kind) + where));
    } catch (const std::exception&) {
        moveAside(path, QStringLiteral("undecodable"));
    }
    *present = false;
    return {};
}

OutboxMap SyncDiskStore::loadOutbox() const {
    const std::lock_guard guard(*m_lock);
    bool present = false;
    // The flag is dropped here: to this caller a missing, a moved and an empty outbox are the same
    // empty map.
    return readOutbox(&present);
}

bool SyncDiskStore::saveOutbox(const OutboxMap& outbox) {
    const std::lock_guard guard(*m_lock);
    return writeFile(m_root + QLatin1Char('/') + outboxName, [&] { return encodeOutbox(outbox); });
}

std::map<QString, QString> SyncDiskStore::loadDrafts() const {
    const std::lock_guard guard(*m_lock);
    auto drafts = loadFile(m_root + QLatin1Char('/') + draftsName,
                           [](const nlohmann::json& json) { return PersistedDrafts::fromJson(json); });
    return drafts ? std::move(drafts->drafts) : std::map<QString, QString>();
}

void SyncDiskStore::saveDrafts(const std::map<QString, QString>& drafts) {
    const std::lock_guard guard(*m_lock);
    // The result is ignored because writeFile() has already logged a failure.
    writeFile(m_root + QLatin1Char('/') + draftsName, [&] { return PersistedDrafts{drafts}.toJson(); });
}

PersistedListCache SyncDiskStore::loadListCache() const {
    const std::lock_guard guard(*m_lock);
    auto cache = loadFile(m_root + QLatin1Char('/') + listCacheName,
                          [](const nlohmann::json& json) { return PersistedListCache::fromJson(json); });
    return cache ? std::move(*cache) : PersistedListCache();
}

void SyncDiskStore::saveListCache(const PersistedListCache& cache) {
    const std::lock_guard guard(*m_lock);
    writeFile(m_root + QLatin1Char('/') + listCacheName, [&] { return cache.toJson(); });
}

std::map<QString, QString> SyncDiskStore::loadSessionKeys() const {
    const std::lock_guard guard(*m_lock);
    auto keys = loadFile(m_root + QLatin1Char('/') + sessionKeysName, &decodeStringMap);
    return keys ? std::move(*keys) : std::map<QString, QString>();
}

void SyncDiskStore::saveSessionKeys(const std::map<QString, QString>& keys) {
    const std::lock_guard guard(*m_lock);
    writeFile(m_root + QLatin1Char('/') + sessionKeysName, [&] { return encodeStringMap(keys); });
}

void SyncDiskStore::wipeAll() {
    const std::lock_guard guard(*m_lock);
    // Also removes outboxes moved aside earlier. The mutex lives in memory, not in the folder, so
    // it stays valid while the folder is gone.
    QDir(m_root).removeRecursively();
    // Done under the same lock, so a store waiting to write finds its folders again.
    createFolders();
}

void SyncDiskStore::deleteSession(const QString& sessionId) {
    // Held across all the files, so no other store sees the session half removed. The unlocked
    // helpers are used below because the public loads and saves would lock the mutex a second
    // time.
    const std::lock_guard guard(*m_lock);
    QFile::remove(m_cacheRoot + QLatin1Char('/') + messageFileName(sessionId));

    // Only files that exist and decode are rewritten, and only when they hold the session.
    bool present = false;
    OutboxMap outbox = readOutbox(&present);
    // erase() returns the number of entries removed, so an outbox without this session is not
    // written again.
    if (present && outbox.erase(sessionId) > 0)
        writeFile(m_root + QLatin1Char('/') + outboxName, [&] { return encodeOutbox(outbox); });

    const QString draftsPath = m_root + QLatin1Char('/') + draftsName;
    auto drafts =
        loadFile(draftsPath, [](const nlohmann::json& json) { return PersistedDrafts::fromJson(json); });
    if (drafts && drafts->drafts.erase(sessionId) > 0)
        writeFile(draftsPath, [&] { return drafts->toJson(); });

    const QString keysPath = m_root + QLatin1Char('/') + sessionKeysName;
    // Each file is handled on its own: if the drafts do not decode, the session's key is still
    // removed.
    auto keys = loadFile(keysPath, &decodeStringMap);
    if (keys && keys->erase(sessionId) > 0)
        writeFile(keysPath, [&] { return encodeStringMap(*keys); });
}

} // namespace KivoKit
