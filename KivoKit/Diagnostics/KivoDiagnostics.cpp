/*
 * Keeps a bounded log of redacted connection events in memory, mirrors it to a JSON file and
 * renders it as readable text. The specific record methods build an event and pass it to record(),
 * which redacts, encodes and appends it, then wakes a background writer thread. m_buffer holds the
 * events and m_encoded their JSON at the same indexes, so both must change together under m_lock.
 * The writer copies m_encoded under the lock but touches the file without it, so recording does
 * not wait for the disk.
 */
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Support/AtomicFile.h"
#include "KivoKit/Support/Graphemes.h"
#include "KivoKit/Support/LogCategories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace KivoKit {

namespace {

// 2001-01-01 00:00:00 UTC in milliseconds since 1970: the epoch of the file's time stamps.
constexpr std::int64_t referenceEpochMs = 978307200000LL;

QString uuidText(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// QUuid::fromString also accepts a braced form, which the length test of 36 refuses. It returns a
// null id for bad text, so the genuine all-zero UUID has to be recognised by its spelling.
QUuid parseUuid(const QString& text, const CodingPath& path) {
    const QUuid id = text.size() == 36 ? QUuid::fromString(text) : QUuid();
    if (id.isNull() && text != QLatin1String("00000000-0000-0000-0000-000000000000"))
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Attempted to decode UUID from invalid UUID string.");
    return id;
}

QDateTime parseTimestamp(const nlohmann::json& value, const CodingPath& path) {
    if (value.is_null())
        throw DecodingError(DecodingError::Kind::valueNotFound, path,
                            "Expected a number but found null instead.");
    if (!value.is_number())
        throw DecodingError(DecodingError::Kind::typeMismatch, path,
                            "Expected to decode Double but found " + Json::describeType(value) + " instead.");
    const double seconds = value.get<double>();
    // Far outside any real time stamp; refused before the conversion could overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1.0e13)
        throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Date out of range.");
    // Seconds since 2001 become milliseconds since 1970: 1.5 gives 1500 + 978307200000 =
    // 978307201500. Rounding rather than truncating brings back the millisecond that toJson()
    // divided by 1000. At the limit of 1.0e13 seconds the product is 1.0e16, well inside 64 bits.
    const auto ms = std::int64_t(std::llround(seconds * 1000.0)) + referenceEpochMs;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Creates `dir` (and its parents) if needed; true when it is a folder we can write into.
bool usableFolder(const QString& dir) {
    if (!QDir().mkpath(dir))
        return false;
    // mkpath() also succeeds for a folder that already exists, so write access is tested
    // separately.
    const QFileInfo info(dir);
    return info.isDir() && info.isWritable();
}

// A folder of this user's own under the shared temporary folder: created 0700, and used only when it is a
// real folder (not a link) owned by us that nobody else can enter.
QString privateTemporaryFolder() {
    const QString dir = QDir::tempPath() + QStringLiteral("/vantor-%1").arg(::getuid());
    const QByteArray native = QFile::encodeName(dir);
    ::mkdir(native.constData(), 0700);
    struct stat info {};
    // The result of mkdir() is not looked at, because the folder normally exists from an earlier
    // run; what lstat() reports decides. lstat() does not follow a link, so a link fails the
    // directory test. Mode 0755 fails the last test, since 0755 & 077 is 055. An empty result
    // means the folder must not be used.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
        return {};
    return dir;
}

// Replaces each surrogate that is not part of a pair with U+FFFD and leaves the length unchanged.
// D83D DE00 stays as it is, while D83D 0041 becomes FFFD 0041.
QString withValidSurrogates(const QString& text) {
    QString valid = text;
    for (qsizetype i = 0; i < valid.size(); ++i) {
        const QChar unit = valid.at(i);
        if (unit.isHighSurrogate() && i + 1 < valid.size() && valid.at(i + 1).isLowSurrogate())
            ++i; // a pair
        else if (unit.isSurrogate())
            valid[i] = QChar::ReplacementCharacter;
    }
    return valid;
}

// Cuts at a grapheme boundary, so an emoji or a letter with combining marks is not split. A text
// with more code units than the limit can still have fewer characters; the loop then runs out of
// boundaries and the whole text is returned.
QString cutToCharacters(const QString& text, int limit) {
    if (text.size() <= limit)
        return text; // fewer code units than the limit: fewer characters too
    GraphemeBoundaries boundaries(text);
    int count = 0;
    for (qsizetype position = boundaries.next(); position != -1; position = boundaries.next()) {
        if (++count == limit)
            return text.left(position);
    }
    return text;
}

// Shared by format() and text() so that log lines and the report agree. A failed request may add "
// GET /v1/x status=404". The duration is left to text(), and the error domain appears in the JSON
// but not here.
void appendDetails(QString& line, const KivoDiagnosticEvent& event) {
    if (event.method)
        line += QLatin1Char(' ') + *event.method;
    if (event.path)
        line += QLatin1Char(' ') + *event.path;
    if (event.statusCode)
        line += QStringLiteral(" status=") + QString::number(*event.statusCode);
    if (event.errorCode)
        line += QStringLiteral(" code=") + QString::number(*event.errorCode);
    if (event.rawReason)
        line += QStringLiteral(" reason=") + *event.rawReason;
}

KivoDiagnosticEvent newEvent(QString kind) {
    KivoDiagnosticEvent event;
    event.id = QUuid::createUuid();
    event.timestamp = QDateTime::currentDateTimeUtc();
    event.kind = std::move(kind);
    return event;
}

void fillError(KivoDiagnosticEvent& event, const std::exception* error) {
    if (!error)
        return;
    // Only a URLError carries a numeric code; for other exceptions code and domain stay unset and
    // the reason text is all there is. A null error leaves the event unchanged.
    if (const auto* urlError = dynamic_cast<const URLError*>(error)) {
        event.errorCode = urlError->code;
        event.errorDomain = QString::fromLatin1(URLError::domain);
    }
    event.rawReason = KivoDiagnostics::redactedReason(QString::fromUtf8(error->what()));
}

} // namespace

// The key names and the time unit must match fromJson(), which reads the file back at the next
// start.
nlohmann::json KivoDiagnosticEvent::toJson() const {
    Json::ObjectWriter writer;
    writer.set("id", uuidText(id));
    writer.set("timestamp", double(timestamp.toMSecsSinceEpoch() - referenceEpochMs) / 1000.0);
    writer.set("kind", kind);
    writer.setOptional("method", method);
    writer.setOptional("path", path);
    writer.setOptional("statusCode", statusCode);
    writer.setOptional("errorCode", errorCode);
    writer.setOptional("errorDomain", errorDomain);
    writer.setOptional("rawReason", rawReason);
    writer.setOptional("durationMilliseconds", durationMilliseconds);
    return writer.take();
}

// Id, time stamp and kind are required. A DecodingError from a single event makes the constructor
// discard the whole file, so a newly added field should be read as optional to keep older files
// loadable.
KivoDiagnosticEvent KivoDiagnosticEvent::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader reader(json, {});
    KivoDiagnosticEvent event;
    event.id = parseUuid(reader.requiredString("id"), reader.pathOf("id"));
    event.timestamp = reader.required("timestamp", parseTimestamp);
    event.kind = reader.requiredString("kind");
    event.method = reader.optionalString("method");
    event.path = reader.optionalString("path");
    event.statusCode = reader.optionalInt("statusCode");
    event.errorCode = reader.optionalInt("errorCode");
    event.errorDomain = reader.optionalString("errorDomain");
    event.rawReason = reader.optionalString("rawReason");
    event.durationMilliseconds = reader.optionalInt("durationMilliseconds");
    return event;
}

QString KivoNetworkPathSnapshot::summary() const {
    const auto flag = [](bool value) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    };
    return status + QStringLiteral(", ") + interface + QStringLiteral(", expensive=") + flag(isExpensive) +
           QStringLiteral(", constrained=") + flag(isConstrained);
}

KivoDiagnostics& KivoDiagnostics::shared() {
    static KivoDiagnostics instance;
    return instance;
}

// Tries the user's data folder, then the runtime folder, then a private temporary folder. An empty
// result means none will do: events are then kept in memory and each write attempt logs an error.
QString KivoDiagnostics::defaultFilePath() {
    const QString relative = QStringLiteral("/Vantor/diagnostics.json");
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty() && usableFolder(data + QStringLiteral("/Vantor")))
        return data + relative;
    // Never a fixed name in the shared temporary folder, where another user could plant a file or a link.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value would depend on the current directory, so it is ignored.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + relative;
    const QString own = privateTemporaryFolder();
    return own.isEmpty() ? QString() : own + relative;
}

KivoDiagnostics::KivoDiagnostics(const QString& filePath)
    : m_filePath(filePath.isEmpty() ? defaultFilePath() : filePath) {
    if (m_filePath.isEmpty())
        return;
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    try {
        const nlohmann::json json = Json::parseDocument(file.readAll());
        if (!json.is_array())
            return;
        // Events are decoded into a local vector first, so an exception halfway leaves m_buffer
        // empty rather than partly filled. No lock is needed, as the writer thread does not exist
        // yet.
        std::vector<KivoDiagnosticEvent> loaded;
        loaded.reserve(json.size());
        for (const auto& element : json)
            loaded.push_back(KivoDiagnosticEvent::fromJson(element));
        // The newest events are at the end, so the surplus is dropped from the front.
        if (loaded.size() > std::size_t(capacity))
            loaded.erase(loaded.begin(), loaded.end() - capacity);
        m_buffer = std::move(loaded);
        for (const auto& event : m_buffer)
            m_encoded.push_back(Json::dump(event.toJson()));
    } catch (const DecodingError&) {
        // A file we cannot read back starts an empty log; the next event replaces it.
    }
}

void KivoDiagnostics::setServerURL(const std::optional<QUrl>& url) {
    const std::lock_guard guard(m_lock);
    m_serverURL = url;
}

std::optional<QUrl> KivoDiagnostics::serverURL() const {
    const std::lock_guard guard(m_lock);
    return m_serverURL;
}

// Returns the event as stored, after redaction. Callers may pass any event, so path and reason are
// redacted here even when a helper has already done it; a second pass is harmless because
// "token=<redacted>" is replaced by itself.
KivoDiagnosticEvent KivoDiagnostics::record(const KivoDiagnosticEvent& event) {
    KivoDiagnosticEvent clean = event;
    if (clean.path)
        clean.path = redactedReason(*clean.path);
    if (clean.rawReason)
        clean.rawReason = redactedReason(*clean.rawReason);
    // Encoding happens before the lock is taken, to keep the locked part short. If it fails, the
    // empty entry is still appended so that m_encoded stays in step with m_buffer; writeFile()
    // skips it.
    QByteArray encoded;
    try {
        encoded = Json::dump(clean.toJson());
    } catch (const std::exception&) {
        // Only a non-finite number fails to encode, and an event has none; keep the file readable regardless.
    }
    {
        const std::lock_guard guard(m_lock);
        m_buffer.push_back(clean);
        m_encoded.push_back(encoded);
        if (m_buffer.size() > std::size_t(capacity)) {
            m_buffer.erase(m_buffer.begin(), m_buffer.end() - capacity);
            m_encoded.erase(m_encoded.begin(), m_encoded.end() - capacity);
        }
        persistLocked();
    }
    // Checked first so that the line is not built when info logging is off. It runs after the lock
    // is released and prints the redacted copy.
    if (lcDiagnostics().isInfoEnabled())
        qCInfo(lcDiagnostics).noquote() << format(clean);
    return clean;
}

KivoDiagnosticEvent KivoDiagnostics::recordHTTP(const QString& method, const QUrl& url,
                                                std::optional<std::int64_t> statusCode,
                                                const std::exception* error, double duration) {
    KivoDiagnosticEvent event = newEvent(QStringLiteral("http"));
    event.method = method;
    event.path = redactedPath(url);
    event.statusCode = statusCode;
    fillError(event, error);
    // Rounded half away from zero; a nonsense duration is left out rather than overflowing.
    const double ms = std::round(duration * 1000.0);
    // 0.0625 seconds is 62.5 ms and is stored as 63. The bound lies below the largest 64-bit
    // integer, about 9.22e18, so the cast cannot overflow.
    if (std::isfinite(ms) && std::fabs(ms) < 9.0e18)
        event.durationMilliseconds = std::int64_t(ms);
    return record(event);
}

void KivoDiagnostics::recordExchange(const QString& method, const QUrl& url,
                                     std::optional<std::int64_t> statusCode, const std::exception* error,
                                     double seconds) {
    recordHTTP(method, url, statusCode, error, seconds);
}

KivoDiagnosticEvent KivoDiagnostics::recordPairing(const QString& name, const std::exception* error) {
    KivoDiagnosticEvent event = newEvent(QStringLiteral("pairing.") + name);
    fillError(event, error);
    return record(event);
}

KivoDiagnosticEvent KivoDiagnostics::recordRealtime(const QString& name,
                                                    const std::optional<QString>& reason) {
    KivoDiagnosticEvent event = newEvent(QStringLiteral("realtime.") + name);
    if (reason)
        event.rawReason = redactedReason(*reason);
    return record(event);
}

std::vector<KivoDiagnosticEvent> KivoDiagnostics::events() const {
    const std::lock_guard guard(m_lock);
    return m_buffer;
}

// The file is rewritten as an empty array by the writer thread; call flush() to wait for that.
void KivoDiagnostics::clear() {
    const std::lock_guard guard(m_lock);
    m_buffer.clear();
    m_encoded.clear();
    persistLocked();
}

// A server URL passed in wins over the stored one. serverURL() and events() each lock briefly and
// return copies, so the formatting below runs without holding up recorders.
QString KivoDiagnostics::text(const std::optional<QUrl>& serverURL_,
                              const std::optional<KivoNetworkPathSnapshot>& path) const {
    const std::optional<QUrl> server = serverURL_ ? serverURL_ : serverURL();
    QStringList lines;
    lines << QStringLiteral("Vantor 连接诊断");
    lines << QStringLiteral("服务器: ") +
                 (server ? server->toString(QUrl::FullyEncoded) : QStringLiteral("未配置"));
    lines << QStringLiteral("网络: ") + (path ? path->summary() : QStringLiteral("未知"));
    const std::vector<KivoDiagnosticEvent> copy = events();
    // The report is limited to the last 50 events: with 120 stored, it starts at index 70.
    const std::size_t first = copy.size() > 50 ? copy.size() - 50 : 0;
    for (std::size_t i = first; i < copy.size(); ++i) {
        const KivoDiagnosticEvent& event = copy[i];
        // The Z in the pattern is literal text, so the conversion to UTC is what makes it true.
        QString line = event.timestamp.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'")) +
                       QLatin1Char(' ') + event.kind;
        appendDetails(line, event);
        if (event.durationMilliseconds)
            line += QLatin1Char(' ') + QString::number(*event.durationMilliseconds) + QStringLiteral("ms");
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QString KivoDiagnostics::format(const KivoDiagnosticEvent& event) {
    QString line = event.kind;
    appendDetails(line, event);
    return line;
}

// Keeps the path alone, without host or query, and replaces a run of at least 16 hex digits
// directly after a slash: "/v1/items/0123456789abcdef/log" becomes "/v1/items/<id>/log". Shorter
// runs stay.
QString KivoDiagnostics::redactedPath(const QUrl& url) {
    QString path = url.path(QUrl::FullyDecoded);
    thread_local const QRegularExpression longHex(QStringLiteral("/[0-9a-fA-F]{16,}"));
    return path.replace(longHex, QStringLiteral("/<id>"));
}

QString KivoDiagnostics::redactedReason(const QString& text) {
    // Unicode white space, as the patterns were written for: "\s" alone would be ASCII only here.
    thread_local const QRegularExpression bearer(QStringLiteral("Bearer\\s+[^\\s,]+"),
                                                 QRegularExpression::UseUnicodePropertiesOption);
    thread_local const QRegularExpression keyValue(QStringLiteral("(token|secret|key)=([^&\\s]+)"),
                                                   QRegularExpression::UseUnicodePropertiesOption |
                                                       QRegularExpression::CaseInsensitiveOption);
    // The patterns never match in text holding a lone surrogate (the regular expression engine refuses
    // invalid UTF-16 whole), which would let a token through: such units become U+FFFD first.
    QString result = withValidSurrogates(text);
    result.replace(bearer, QStringLiteral("Bearer <redacted>"));
    // The key name is kept as written and the value ends at "&" or white space: "Token=abc&x=1"
    // becomes "Token=<redacted>&x=1".
    result.replace(keyValue, QStringLiteral("\\1=<redacted>"));
    // Cutting comes last because a replacement can lengthen the text: "key=a" grows from 5 to 14
    // characters.
    return cutToCharacters(result, reasonLimit);
}

// The caller must hold m_lock. The writer thread starts with the first change, so a log that is
// only read never has one; a thread started here waits for the lock until the caller lets go.
// Several changes during one write set the same flag and are covered by a single later write.
void KivoDiagnostics::persistLocked() {
    m_dirty = true;
    if (!m_writer.joinable())
        m_writer = std::thread([this] { writerLoop(); });
    m_wake.notify_one();
}

void KivoDiagnostics::writerLoop() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_dirty || m_stopping; });
        // Pending changes are tested before stopping, so the last events are written even when the
        // destructor has already asked for the end.
        if (!m_dirty)
            break; // stopping with nothing left to write
        // Each event's JSON is shared, not copied: the snapshot costs a vector of references.
        const std::vector<QByteArray> snapshot = m_encoded;
        // Both flags change under the same lock that took the snapshot. flush() therefore cannot
        // see them both false while this write is still to come, and a change made during the
        // write sets m_dirty again for another round.
        m_dirty = false;
        m_writing = true;
        lock.unlock();
        writeFile(snapshot);
        lock.lock();
        m_writing = false;
        // More than one thread may be waiting in flush(), so all are woken.
        m_idle.notify_all();
    }
}

// Runs on the writer thread without m_lock, so it must work from the snapshot and not from
// m_encoded. The stored JSON pieces are joined instead of encoded again; an empty snapshot gives
// "[]".
void KivoDiagnostics::writeFile(const std::vector<QByteArray>& encoded) {
    QString error;
    if (m_filePath.isEmpty()) {
        error = QStringLiteral("no usable folder for the diagnostics file");
    } else {
        QByteArray bytes = "[";
        bool first = true;
        for (const QByteArray& event : encoded) {
            if (event.isEmpty())
                continue;
            // The flag, not the index, decides on the comma, because empty entries are skipped: a,
            // empty, b gives [a,b].
            if (!first)
                bytes += ',';
            bytes += event;
            first = false;
        }
        bytes += ']';
        // Replaced atomically, but not flushed to disk each time: it is a log, and a crash that loses its
        // newest events (or the file: it then loads as empty) costs nothing else.
        AtomicFile::write(m_filePath, bytes, &error, AtomicFile::ownerOnly, AtomicFile::Durability::unsynced);
    }
    if (!error.isEmpty())
        qCCritical(lcDiagnostics, "Unable to persist diagnostics: %s", qUtf8Printable(error));
}

// Returns at once when nothing is pending. It reports no result: a failed write also clears the
// flags and shows up in the log only. Events recorded meanwhile by other threads can prolong the
// wait.
void KivoDiagnostics::flush() {
    std::unique_lock lock(m_lock);
    m_idle.wait(lock, [this] { return !m_dirty && !m_writing; });
}

KivoDiagnostics::~KivoDiagnostics() {
    {
        // Setting the flag under the lock keeps it from slipping in between the writer's test and
        // its sleep, where the wake-up would be lost and join() would hang.
        const std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_writer.joinable())
        m_writer.join(); // writes what is still pending first
}

} // namespace KivoKit
