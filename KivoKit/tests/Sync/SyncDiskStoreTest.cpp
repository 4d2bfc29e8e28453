/*
 * Runs SyncDiskStore against real files in a temporary folder. The tests either save through the
 * store and then look at the raw bytes, names and modes on disk, or place hand-written bytes there
 * and load them through the store. The builders give fixed values whose JSON form the expectations
 * spell out, and the disk helpers bypass the store, so an error that saving and loading share
 * still shows. Some tests change process-wide state (the AtomicFile fault hook, the Qt message
 * handler, the umask, XDG_DATA_HOME) and put it back, so they must not run concurrently in one
 * process.
 */
#include "KivoKit/Support/AtomicFile.h"
#include "KivoKit/Sync/SyncDiskStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace KivoKit;
using nlohmann::json;

namespace {

// The mask keeps setuid, setgid and sticky along with the permission bits, so an extra bit fails a
// comparison with 0700. A failed stat gives 0, which matches none of the modes expected here, so a
// missing path cannot pass.
mode_t modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The marker tells an absent file from an empty one, which matters because some cases write empty
// files. It is not valid JSON either, so jsonOf throws on it.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Comparing parsed values ignores whitespace and key order, while a missing or additional key
// still fails the test. Invalid text throws, which gtest reports as a failure.
json jsonOf(const QString& path) {
    return json::parse(contentOf(path).toStdString());
}

// The parent folder must already exist, because opening a QFile does not create folders; callers
// construct the store first. A failed ASSERT returns from this helper alone, not from the test.
// The bytes are flushed when `file` is destroyed, so they are on disk once the call returns.
void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Every file and folder under `root`, relative, sorted.
QStringList treeOf(const QString& root) {
    QStringList entries;
    const QDir base(root);
    // A std::function rather than `auto`, because the lambda has to call itself by name.
    const std::function<void(const QString&)> walk = [&](const QString& folder) {
        // Hidden and System entries are listed too, so a leftover dot file or a dangling link
        // would show up in the comparison.
        for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                                QDir::NoDotAndDotDot | QDir::System)) {
            // A folder gets a trailing slash, so "Messages/" cannot be mistaken for a plain file
            // of that name.
            entries << base.relativeFilePath(info.absoluteFilePath()) + (info.isDir() ? "/" : "");
            // Links to folders are listed but not entered, which keeps the walk inside `root` and
            // free of cycles.
            if (info.isDir() && !info.isSymLink())
                walk(info.absoluteFilePath());
        }
    };
    walk(root);
    entries.sort();
    return entries;
}

// Both times derive from seq: seq 2 gives createdAt 1002 and updatedAt 2002, so swapped fields are
// noticed. Passing a kind such as "text" makes a message the store is expected to drop.
SessionMessage message(const char* id, std::int64_t seq, const char* kind = "encrypted",
                       std::optional<QString> localId = std::nullopt) {
    return SessionMessage{id,         seq,       std::move(localId), EncryptedEnvelope{kind, "Y2lwaGVy"},
                          1000 + seq, 2000 + seq};
}

// The attempt count is 0 and the two trailing optionals, meta and deliveryState, are unset, so the
// written JSON has "attempt":0 but neither of those keys.
PersistedOutboxMessage outboxMessage(const char* localId, const char* text) {
    return PersistedOutboxMessage{localId, "ZW5j", text, 1700000000000, 0, std::nullopt, std::nullopt};
}

// The three times differ, so a mix-up between them shows in the JSON. Whatever is not set here is
// expected to be written with its default (false or 0) or, for an unset optional, left out.
SessionSummary sessionSummary(const char* id) {
    SessionSummary s;
    s.id = id;
    s.title = "Title";
    s.agent = SyncAgent::codex;
    s.createdAt = 1;
    s.updatedAt = 2;
    s.activeAt = 3;
    return s;
}

MachineSummary machineSummary(const char* id) {
    MachineSummary m;
    m.id = id;
    m.host = "box";
    m.isOnline = true;
    m.activeAt = 4;
    return m;
}

// Collects the warnings of the sync category while alive.
class LogCapture {
public:
    // A Qt message handler is a plain function pointer and cannot carry an object, so the lines
    // are static and cleared here. Two captures alive at once would therefore share and wipe one
    // list.
    LogCapture() {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts back the handler found at construction, so nested or later users of the handler are not
    // left with this one.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static const QStringList& lines() { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // Messages that do not match are dropped, not passed on to the previous handler, so other
        // output is silent while a capture is alive.
        if (type >= QtWarningMsg &&
            QLatin1String(context.category) == QLatin1String("dev.vantor.kivokit.sync.disk"))
            s_lines << text;
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

// Each test gets a fresh fixture and with it a fresh temporary directory, which is deleted with
// the fixture.
class SyncDiskStoreTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early. The hooks capture locals of the test by
    // reference, so one left installed would reach dead variables in the next test.
    void TearDown() override { AtomicFile::setFaultHook({}); }
    // This subfolder does not exist at the start; the store has to create it, which lets the tests
    // check how it is created.
    QString folder() const { return dir.filePath(QStringLiteral("cache")); }
    QString file(const QString& name) const { return folder() + QLatin1Char('/') + name; }

    QTemporaryDir dir;
};

} // namespace

TEST_F(SyncDiskStoreTest, EveryFileHasItsExactShapeAndLoadsBack) {
    SyncDiskStore store(folder());
    EXPECT_EQ(store.root(), folder());
    EXPECT_EQ(store.cacheRoot(), folder() + "/Messages");

    // The messages go in as seq 2, then 1, and are expected on disk as 1, then 2. The one without
    // a localId must have no such key, rather than a null.
    store.saveMessages("s1", {message("m2", 2, "encrypted", QString("local-2")), message("m1", 1)});
    EXPECT_EQ(jsonOf(file("Messages/s1.json")), json::parse(R"({"messages":[
        {"id":"m1","seq":1,"content":{"t":"encrypted","c":"Y2lwaGVy"},"createdAt":1001,"updatedAt":2001},
        {"id":"m2","seq":2,"localId":"local-2","content":{"t":"encrypted","c":"Y2lwaGVy"},"createdAt":1002,
         "updatedAt":2002}]})"));

    // Fills in the optional outbox fields. Of the meta values only the four that are set may
    // appear in the JSON; the second message shows the shape with no optionals.
    PersistedOutboxMessage full = outboxMessage("l1", "hello");
    full.attempt = 2;
    full.meta = UserMessageMeta{"ios",  true,         std::nullopt, MessagePermissionMode::plan,
                                "opus", std::nullopt, std::nullopt};
    full.deliveryState = OutboxDeliveryState::sending;
    // Session s2 has no messages but keeps its key, so an empty list survives the round trip and
    // is not the same as an absent session.
    const OutboxMap outbox{{"s1", {full, outboxMessage("l2", "second")}}, {"s2", {}}};
    store.saveOutbox(outbox);
    EXPECT_EQ(jsonOf(file("Outbox.json")), json::parse(R"({
        "s1":{"messages":[
            {"localId":"l1","encryptedContent":"ZW5j","plaintext":"hello","createdAt":1700000000000,"attempt":2,
             "meta":{"sentFrom":"ios","expectsAcceptance":true,"permissionMode":"plan","model":"opus"},
             "deliveryState":"sending"},
            {"localId":"l2","encryptedContent":"ZW5j","plaintext":"second","createdAt":1700000000000,
             "attempt":0}]},
        "s2":{"messages":[]}})"));

    store.saveDrafts({{"s1", "half a thought"}});
    EXPECT_EQ(jsonOf(file("Drafts.json")), json::parse(R"({"drafts":{"s1":"half a thought"}})"));

    const PersistedListCache lists{{sessionSummary("s1")}, {machineSummary("m1")}};
    store.saveListCache(lists);
    EXPECT_EQ(jsonOf(file("ListCache.json")), json::parse(R"({
        "sessions":[{"id":"s1","title":"Title","agent":"codex","createdAt":1,"updatedAt":2,"active":false,
                     "activeAt":3,"isThinking":false,"pendingApprovalCount":0,"pendingQuestionCount":0,
                     "hasBackendResumeID":false}],
        "machines":[{"id":"m1","host":"box","isOnline":true,"activeAt":4,"resumeRPCAvailable":false}]})"));

    // This file is a flat map from session id to key, without a wrapper object like the "drafts"
    // one. The characters / + = check that the key text comes back unchanged.
    store.saveSessionKeys({{"s1", "AAEC/+=="}});
    EXPECT_EQ(jsonOf(file("SessionKeys.json")), json::parse(R"({"s1":"AAEC/+=="})"));

    // A second store on the folder reads everything back (nothing is held in memory).
    SyncDiskStore reader(folder());
    EXPECT_EQ(
        reader.loadMessages("s1"),
        (std::vector<SessionMessage>{message("m1", 1), message("m2", 2, "encrypted", QString("local-2"))}));
    EXPECT_EQ(reader.loadOutbox(), outbox);
    EXPECT_EQ(reader.loadDrafts(), (std::map<QString, QString>{{"s1", "half a thought"}}));
    EXPECT_EQ(reader.loadListCache(), lists);
    EXPECT_EQ(reader.loadSessionKeys(), (std::map<QString, QString>{{"s1", "AAEC/+=="}}));
}

TEST_F(SyncDiskStoreTest, MissingFilesLoadAsEmptyValues) {
    SyncDiskStore store(folder());
    EXPECT_TRUE(store.loadMessages("never-saved").empty());
    EXPECT_TRUE(store.loadOutbox().empty());
    EXPECT_TRUE(store.loadDrafts().empty());
    EXPECT_EQ(store.loadListCache(), PersistedListCache());
    EXPECT_TRUE(store.loadSessionKeys().empty());
    // The constructor makes the Messages folder, so that entry is expected before any save.
    EXPECT_EQ(treeOf(folder()), QStringList{"Messages/"}); // loading creates nothing
}

// Letters, digits and combining marks stay as they are, also outside ASCII, as do - _ . and ~.
// Other characters become the %XX form of their UTF-8 bytes: "/" is %2F and the emoji becomes four
// escapes. The percent sign is escaped as well, so "100%" cannot share a name with another id, and
// "../up" stays inside the folder because its slash is gone.
TEST_F(SyncDiskStoreTest, MessageFileNamesArePercentEncoded) {
    struct Case {
        QString id;
        QString name;
    };
    const Case cases[] = {
        {"cmabc-123_x.y~z", "cmabc-123_x.y~z.json"},
        {"a/b c", "a%2Fb%20c.json"},
        {"100%", "100%25.json"},
        {"../up", "..%2Fup.json"},
        {"a+b:c?", "a%2Bb%3Ac%3F.json"},
        {QString::fromUtf8("Ünïcødé日本語"), QString::fromUtf8("Ünïcødé日本語.json")},
        {QString::fromUtf8("e\xCC\x81"), QString::fromUtf8("e\xCC\x81.json")}, // a combining mark is kept
        {QString::fromUtf8("٣"), QString::fromUtf8("٣.json")},                 // a non-ASCII digit too
        {QString::fromUtf8("😀"), "%F0%9F%98%80.json"},
        {QString::fromUtf8("a\xC2\xA0"
                           "b"),
         "a%C2%A0b.json"},
        {"", ".json"},
    };
    SyncDiskStore store(folder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(SyncDiskStore::messageFileName(c.id), c.name);
        store.saveMessages(c.id, {message("m", 1)});
        EXPECT_TRUE(QFile::exists(store.cacheRoot() + "/" + c.name));
        EXPECT_EQ(store.loadMessages(c.id), std::vector<SessionMessage>{message("m", 1)});
    }
    // One file per case proves that no two ids share a name. Hidden is needed because ".json" and
    // "..%2Fup.json" begin with a dot.
    EXPECT_EQ(QDir(store.cacheRoot()).entryList(QDir::Files | QDir::Hidden).size(),
              qsizetype(std::size(cases)));
}

TEST_F(SyncDiskStoreTest, IdThatIsNotValidUnicodeGetsOneStableName) {
    // An unpaired surrogate has no UTF-8 form. Converting would put the same replacement character
    // in both ids, and the two sessions would then share one file.
    const QString broken = QStringLiteral("s") + QChar(0xD800) + QStringLiteral("/x");
    const QString otherBroken = QStringLiteral("s") + QChar(0xDC00) + QStringLiteral("/x");
    const QString name = SyncDiskStore::messageFileName(broken);
    // The fallback is "+" and then four hex digits per UTF-16 unit: s is 0073, the surrogate D800,
    // the slash 002F and x 0078. A "+" in an ordinary id is escaped to %2B, so the two kinds of
    // name cannot meet.
    EXPECT_EQ(name, "+0073D800002F0078.json");
    EXPECT_NE(SyncDiskStore::messageFileName(otherBroken), name);

    SyncDiskStore store(folder());
    store.saveMessages(broken, {message("m1", 1)});
    // Saving again must hit the same file: one name is listed afterwards, and it holds both
    // messages.
    store.saveMessages(broken, {message("m1", 1), message("m2", 2)});
    EXPECT_EQ(QDir(store.cacheRoot()).entryList(QDir::Files), QStringList{name});
    EXPECT_EQ(store.loadMessages(broken).size(), 2u);
    store.deleteSession(broken);
    EXPECT_TRUE(QDir(store.cacheRoot()).isEmpty());
}

TEST_F(SyncDiskStoreTest, MessagesKeepOnlyEncryptedContentInStableSeqOrder) {
    SyncDiskStore store(folder());
    // The text message is dropped. a, b and dup share seq 2 and must keep the order they were
    // passed in, with c (seq 3) after them, so the sort has to be stable.
    store.saveMessages("s", {message("c", 3), message("plain", 1, "text"), message("a", 2), message("b", 2),
                             message("dup", 2)});
    std::vector<QString> ids;
    for (const auto& m : store.loadMessages("s"))
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<QString>{"a", "b", "dup", "c"}));

    // With nothing left after filtering, the file is still rewritten with an empty list; the
    // messages saved before must not remain.
    store.saveMessages("s", {message("plain", 1, "text")});
    EXPECT_EQ(jsonOf(file("Messages/s.json")), json::parse(R"({"messages":[]})"));

    // A file written out of order loads sorted, equal seqs in file order.
    writeRaw(file("Messages/h.json"), R"({"messages":[
        {"id":"late","seq":9,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":1},
        {"id":"first","seq":4,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":1},
        {"id":"second","seq":4,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":1}]})");
    ids.clear();
    for (const auto& m : store.loadMessages("h"))
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<QString>{"first", "second", "late"}));
}

TEST_F(SyncDiskStoreTest, BadCacheFilesLoadAsEmptyAndStayUntilOverwritten) {
    struct Case {
        const char* file;
        QByteArray content;
    };
    const QByteArray goodLists = R"({"sessions":[],"machines":[]})";
    // The cases lack a required field, have a wrong value type, lack the wrapper key or one of the
    // two lists, or stop before the JSON ends.
    const Case cases[] = {
        {"Messages/s.json", R"({"messages":[{"id":"m","content":{"t":"encrypted","c":"x"},"createdAt":1,)"
                            R"("updatedAt":1}]})"},                        // no seq
        {"Messages/s.json", R"({"messages":[{"id":"m","seq":1,"content)"}, // torn
        {"Drafts.json", R"({"drafts":{"s":5}})"},
        {"Drafts.json", R"({"s":"text"})"},
        {"ListCache.json", R"({"sessions":[]})"},
        {"ListCache.json", R"({"sessions":[{"id":"s"}],"machines":[]})"},
        {"ListCache.json", goodLists.left(goodLists.size() - 1)},
        {"SessionKeys.json", R"(["s","k"])"},
        {"SessionKeys.json", R"({"s":null})"},
        {"SessionKeys.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.content.toStdString());
        // Clears the file of the previous case. The store is constructed after this because its
        // constructor recreates the folders writeRaw needs.
        QDir(folder()).removeRecursively();
        SyncDiskStore store(folder());
        writeRaw(file(c.file), c.content);
        EXPECT_TRUE(store.loadMessages("s").empty());
        EXPECT_TRUE(store.loadDrafts().empty());
        EXPECT_EQ(store.loadListCache(), PersistedListCache());
        EXPECT_TRUE(store.loadSessionKeys().empty());
        EXPECT_EQ(contentOf(file(c.file)), c.content); // these caches can be rebuilt; nothing is moved
    }
}

// Message files are read one message at a time when they have the layout this store writes; any other
// layout a JSON reader accepts reads the same, and a bad message still empties the whole file.
TEST_F(SyncDiskStoreTest, MessageFilesReadTheSameInAnyLayout) {
    // This message comes first in the files but has seq 2, and the next one has seq 1, so the
    // expected order b, a also shows that loading sorts.
    const QByteArray one =
        R"({"id":"a","seq":2,"content":{"t":"encrypted","c":"eA=="},"createdAt":1,"updatedAt":1})";
    const QByteArray two = R"({"id":"b","seq":1,"localId":"l","content":{"t":"encrypted","c":"eQ=="},)"
                           R"("createdAt":2,"updatedAt":2})";
    const QByteArray bad = R"({"id":"c","content":{"t":"encrypted","c":"eg=="},"createdAt":3,"updatedAt":3})";
    struct Case {
        QByteArray content;
        std::vector<const char*> ids; // by seq
    };
    // The layouts vary in spacing, a byte order mark and an unrelated key. Strings that contain
    // "]}" or an escaped quote check that a bracket inside a string does not end the list.
    const Case cases[] = {
        {R"({"messages":[)" + one + "," + two + "]}", {"b", "a"}},
        {R"({"messages":[]})", {}},
        {"{ \"messages\" : [ " + one + " ,\n " + two + " ] }\n", {"b", "a"}},
        {"\xEF\xBB\xBF"
         R"({"messages":[)" +
             one + "]}",
         {"a"}},
        {R"({"other":[1,"]}"],"messages":[)" + two + "]}", {"b"}},
        {R"({"messages":[)" + one + "," + bad + "]}", {}},          // a message without seq
        {R"({"messages":[)" + one + ",]}", {}},                     // a trailing comma
        {R"({"messages":[)" + one + "," + one.left(40) + "]}", {}}, // torn
        {R"({"messages":[)" + one + R"(,"a\"]}"]})", {}},           // not a message, a bracket in a string
    };
    // One store serves all cases, so a load that remembered content from an earlier case would
    // fail.
    SyncDiskStore store(folder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        writeRaw(file("Messages/s.json"), c.content);
        std::vector<std::string> ids;
        for (const SessionMessage& m : store.loadMessages("s"))
            ids.push_back(m.id.toStdString());
        EXPECT_EQ(ids, std::vector<std::string>(c.ids.begin(), c.ids.end()));
    }
}

TEST_F(SyncDiskStoreTest, UnreadableOutboxIsMovedAsideBeforeAnythingOverwritesIt) {
    // In order: an unknown deliveryState, a torn file, a missing attempt, an array in place of the
    // session object, and an empty file. One bad message makes the whole outbox unreadable.
    const QByteArray cases[] = {
        R"({"s1":{"messages":[{"localId":"l","encryptedContent":"e","plaintext":"keep me","createdAt":1,)"
        R"("attempt":0,"deliveryState":"delivered"}]}})",
        R"({"s1":{"messages":[{"localId":"l","encryptedContent":"e","plaintext":"keep me","created)", // torn
        R"({"s1":{"messages":[{"localId":"l","encryptedContent":"e","plaintext":"keep me","createdAt":1}]}})",
        R"({"s1":[]})",
        "",
    };
    for (const QByteArray& content : cases) {
        SCOPED_TRACE(content.toStdString());
        QDir(folder()).removeRecursively();
        SyncDiskStore store(folder());
        writeRaw(file("Outbox.json"), content);

        // Created after the setup, so the count of one line below covers just the load.
        const LogCapture log;
        EXPECT_TRUE(store.loadOutbox().empty());
        const QStringList aside = QDir(folder()).entryList({"Outbox.json.corrupt-*"}, QDir::Files);
        // ASSERT rather than EXPECT, since the following lines index the first entry.
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(QRegularExpression("^Outbox\\.json\\.corrupt-\\d{13}$").match(aside[0]).hasMatch());
        EXPECT_EQ(contentOf(file(aside[0])), content);
        // The file is moved, not copied, so the next save does not meet the unreadable one.
        EXPECT_FALSE(QFile::exists(file("Outbox.json")));
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines()[0].contains(aside[0]));
        EXPECT_FALSE(log.lines()[0].contains("keep me")); // the log never quotes user text

        // The next save writes a fresh outbox; the kept one is untouched.
        store.saveOutbox({{"s2", {outboxMessage("n", "new")}}});
        EXPECT_EQ(contentOf(file(aside[0])), content);
        EXPECT_EQ(store.loadOutbox().size(), 1u);
    }
}

TEST_F(SyncDiskStoreTest, OutboxEdgeShapes) {
    SyncDiskStore store(folder());
    // These shapes are valid and must not be moved aside: an empty list, a null meta that reads as
    // unset, and an unknown key that is ignored.
    writeRaw(file("Outbox.json"), R"({"s1":{"messages":[]},"s2":{"messages":[{"localId":"l",
        "encryptedContent":"e","plaintext":"p","createdAt":1,"attempt":3,"meta":null,"deliveryState":"queued",
        "unknown":1}]}})");
    const OutboxMap loaded = store.loadOutbox();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(loaded.at("s1").empty());
    ASSERT_EQ(loaded.at("s2").size(), 1u);
    EXPECT_EQ(loaded.at("s2")[0].attempt, 3);
    EXPECT_FALSE(loaded.at("s2")[0].meta.has_value());
    EXPECT_EQ(loaded.at("s2")[0].deliveryState, OutboxDeliveryState::queued);
    EXPECT_TRUE(QDir(folder()).entryList({"*.corrupt-*"}).isEmpty());
}

TEST_F(SyncDiskStoreTest, DeleteSessionRemovesOnlyThatSession) {
    SyncDiskStore store(folder());
    // The slash in the id checks that deletion uses the same escaped name as saving, a%2F1.json.
    store.saveMessages("a/1", {message("m", 1)});
    store.saveMessages("b", {message("m", 1)});
    store.saveOutbox({{"a/1", {outboxMessage("l1", "x")}}, {"b", {outboxMessage("l2", "y")}}});
    store.saveDrafts({{"a/1", "draft a"}, {"b", "draft b"}});
    store.saveSessionKeys({{"a/1", "ka"}, {"b", "kb"}});
    const PersistedListCache lists{{sessionSummary("a/1"), sessionSummary("b")}, {}};
    store.saveListCache(lists);

    store.deleteSession("a/1");
    EXPECT_FALSE(QFile::exists(file("Messages/a%2F1.json")));
    EXPECT_TRUE(QFile::exists(file("Messages/b.json")));
    // The whole entry for the session is gone; an empty list left under its key would fail this
    // comparison.
    EXPECT_EQ(store.loadOutbox(), (OutboxMap{{"b", {outboxMessage("l2", "y")}}}));
    EXPECT_EQ(store.loadDrafts(), (std::map<QString, QString>{{"b", "draft b"}}));
    EXPECT_EQ(store.loadSessionKeys(), (std::map<QString, QString>{{"b", "kb"}}));
    EXPECT_EQ(store.loadListCache(), lists); // the next list save replaces it
}

TEST_F(SyncDiskStoreTest, DeleteSessionCreatesNoFileAndSkipsBadOnes) {
    SyncDiskStore store(folder());
    store.deleteSession("s");
    EXPECT_EQ(treeOf(folder()), QStringList{"Messages/"});

    // A bad drafts file is left as it is and the other files are still processed; a bad outbox is kept aside.
    writeRaw(file("Drafts.json"), "not json");
    writeRaw(file("Outbox.json"), "{");
    // The second key must survive, which shows that the file is rewritten without "s" rather than
    // removed or skipped after the bad files.
    store.saveSessionKeys({{"s", "k"}, {"t", "k2"}});
    store.deleteSession("s");
    EXPECT_EQ(contentOf(file("Drafts.json")), "not json");
    EXPECT_EQ(store.loadSessionKeys(), (std::map<QString, QString>{{"t", "k2"}}));
    EXPECT_FALSE(QFile::exists(file("Outbox.json")));
    EXPECT_EQ(QDir(folder()).entryList({"Outbox.json.corrupt-*"}).size(), 1);
}

TEST_F(SyncDiskStoreTest, WipeAllLeavesOnlyAnEmptyMessagesFolder) {
    SyncDiskStore store(folder());
    store.saveMessages("s", {message("m", 1)});
    store.saveOutbox({{"s", {outboxMessage("l", "x")}}});
    store.saveDrafts({{"s", "d"}});
    store.saveListCache({{sessionSummary("s")}, {machineSummary("m")}});
    store.saveSessionKeys({{"s", "k"}});
    // An outbox kept aside earlier can hold user text, so a wipe has to remove it too.
    writeRaw(file("Outbox.json.corrupt-1"), "old");

    store.wipeAll();
    EXPECT_EQ(treeOf(folder()), QStringList{"Messages/"});
    EXPECT_EQ(modeOf(folder()), mode_t(0700));
    EXPECT_EQ(modeOf(file("Messages")), mode_t(0700));
    // The same store object goes on working after the wipe and reads empty values.
    EXPECT_EQ(store.loadListCache(), PersistedListCache());
    EXPECT_TRUE(store.loadOutbox().empty());
    EXPECT_TRUE(store.loadMessages("s").empty());
}

TEST_F(SyncDiskStoreTest, FailedWriteLeavesTheOldFileWhole) {
    SyncDiskStore store(folder());
    store.saveMessages("s", {message("m", 1)});
    store.saveOutbox({{"s", {outboxMessage("l", "x")}}});
    store.saveDrafts({{"s", "d"}});
    store.saveListCache({{sessionSummary("s")}, {}});
    store.saveSessionKeys({{"s", "k"}});
    const QStringList files{"Messages/s.json", "Outbox.json", "Drafts.json", "ListCache.json",
                            "SessionKeys.json"};
    // Snapshot taken while writes succeed; after each failing round the files must still have
    // exactly these bytes.
    std::map<QString, QByteArray> before;
    for (const QString& name : files)
        before[name] = contentOf(file(name));

    for (const char* failing : {"open", "write", "fsync", "rename"}) {
        SCOPED_TRACE(failing);
        // The hook is asked before each step of a write, and returning false makes that step fail.
        // Here one step fails per round and the others go ahead.
        AtomicFile::setFaultHook([&](const QString& step, const QString&) { return step != failing; });
        store.saveMessages("s", {message("m", 1), message("n", 2)});
        store.saveOutbox({});
        store.saveDrafts({});
        store.saveListCache({});
        store.saveSessionKeys({});
        store.deleteSession("s"); // its rewrites fail as well; the message file is removed
        AtomicFile::setFaultHook({});
        // Skips the first name, the message file, because deleteSession has removed it.
        for (const QString& name : files.mid(1))
            EXPECT_EQ(contentOf(file(name)), before[name]) << name.toStdString();
        // The full listing also shows that a failed write leaves no temporary file behind.
        EXPECT_EQ(treeOf(folder()), (QStringList{"Drafts.json", "ListCache.json", "Messages/", "Outbox.json",
                                                 "SessionKeys.json"}));
        // With the hook cleared, this puts the message file back, so the next round starts from
        // the same state.
        store.saveMessages("s", {message("m", 1)});
    }
}

TEST_F(SyncDiskStoreTest, FolderIsOwnerOnlyAndFilesAre0600) {
    // With a umask of 0 the system strips no permission bits, so the modes checked below come from
    // the store and not from the environment of the test run.
    const mode_t oldMask = ::umask(0);
    {
        // Neither level exists yet, so the check covers the parent folder the store creates on the
        // way as well as its own folder.
        SyncDiskStore store(folder() + "/nested");
        store.saveMessages("s", {message("m", 1)});
        store.saveOutbox({{"s", {outboxMessage("l", "x")}}});
        store.saveDrafts({{"s", "d"}});
        store.saveListCache({});
        store.saveSessionKeys({{"s", "k"}});
    }
    ::umask(oldMask);
    EXPECT_EQ(modeOf(folder()), mode_t(0700));
    EXPECT_EQ(modeOf(folder() + "/nested"), mode_t(0700));
    EXPECT_EQ(modeOf(folder() + "/nested/Messages"), mode_t(0700));
    for (const char* name :
         {"Messages/s.json", "Outbox.json", "Drafts.json", "ListCache.json", "SessionKeys.json"})
        EXPECT_EQ(modeOf(folder() + "/nested/" + name), mode_t(0600)) << name;
}

TEST_F(SyncDiskStoreTest, DefaultFolderIsInTheDataFolderElseTheTemporaryFolder) {
    EXPECT_EQ(SyncDiskStore::defaultDirectoryIn("/data/home"), "/data/home/Vantor/Sync");
    EXPECT_EQ(SyncDiskStore::defaultDirectoryIn(""), QDir::tempPath() + "/Vantor/Sync");

    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    // qgetenv gives an empty value both for an unset and for an empty variable; this flag tells
    // them apart when the variable is restored.
    const bool hadPrevious = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    // Points the default constructor at the test directory, so the test stays out of the real data
    // folder of the user.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    // A folder an older version left with a wider mode is tightened.
    ASSERT_TRUE(QDir().mkpath(dir.filePath("Vantor/Sync")));
    // The folder exists with 0755 before the store opens it, so setting the mode only on creation
    // would not be enough to reach 0700.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("Vantor/Sync")).constData(), 0755), 0);
    {
        SyncDiskStore store;
        EXPECT_EQ(store.root(), dir.filePath("Vantor/Sync"));
        EXPECT_TRUE(QFileInfo(store.cacheRoot()).isDir());
        EXPECT_EQ(modeOf(store.root()), mode_t(0700));
    }
    hadPrevious ? qputenv("XDG_DATA_HOME", previous) : qunsetenv("XDG_DATA_HOME");
}

// A store made for a wipe and the engine's own store on the same folder must not interleave their file work,
// also when they name the folder differently.
TEST_F(SyncDiskStoreTest, StoresOnOneFolderAreSerialised) {
    SyncDiskStore first(folder());
    // The link is made after the first store has created its folder, so the second store finds a
    // real folder behind the alias. Sharing must then depend on the resolved folder, not on the
    // path text.
    ASSERT_TRUE(QFile::link(folder(), dir.filePath("alias")));
    SyncDiskStore second(dir.filePath("alias"));
    SyncDiskStore elsewhere(dir.filePath("other"));

    std::mutex lock;
    std::condition_variable changed;
    bool secondDone = false;
    bool elsewhereDone = false;
    // Both "during write" flags start with the value that fails the test, so they pass only if the
    // hook has really set them.
    bool secondFinishedDuringWrite = true;
    bool elsewhereFinishedDuringWrite = false;
    std::thread secondThread, elsewhereThread;
    const QString outboxPath = file("Outbox.json");
    // Runs inside first.saveOutbox, just before the finished file is renamed into place. The path
    // check limits it to that one write, so the threads are started once.
    AtomicFile::setFaultHook([&](const QString& step, const QString& path) {
        if (step != "rename" || path != outboxPath)
            return true;
        // The first store is inside its write: the other store on this folder has to wait for it, a store
        // on another folder does not.
        secondThread = std::thread([&] {
            second.loadDrafts();
            // Taken after the load, so the mutex of the test cannot hold up the store call being
            // measured.
            const std::lock_guard guard(lock);
            secondDone = true;
            changed.notify_all();
        });
        elsewhereThread = std::thread([&] {
            elsewhere.loadDrafts();
            const std::lock_guard guard(lock);
            elsewhereDone = true;
            changed.notify_all();
        });
        std::unique_lock guard(lock);
        // The limit is generous because the wait ends as soon as the other store is done; the full
        // 30 seconds pass only on failure.
        elsewhereFinishedDuringWrite =
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return elsewhereDone; });
        // When the stores are serialised this wait runs its full 200 ms and returns false, since
        // the second store cannot finish while this hook holds up the write.
        secondFinishedDuringWrite =
            changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return secondDone; });
        // Lets the rename go ahead, after which the first store finishes and the second gets its
        // turn.
        return true;
    });
    first.saveOutbox({{"s", {outboxMessage("l", "x")}}});
    AtomicFile::setFaultHook({});
    // Joining has to wait until saveOutbox has returned; inside the hook it would deadlock, as the
    // second store waits for that very write. After the joins, secondDone can be read without the
    // mutex.
    secondThread.join();
    elsewhereThread.join();
    EXPECT_TRUE(elsewhereFinishedDuringWrite);
    EXPECT_FALSE(secondFinishedDuringWrite);
    EXPECT_TRUE(secondDone);
}
