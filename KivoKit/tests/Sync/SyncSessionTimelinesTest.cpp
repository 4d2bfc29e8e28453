// Session timelines over a real REST client against the loopback fake relay, whose message listing pages
// like the server's: opening with and without a cache, older pages, catch-up, realtime messages, a wipe of
// the local data, the merge and append rules, the readers of decrypted messages, raw messages for the
// normaliser and attachments.

#include "SyncOutboxTestAccess.h"
#include "SyncTestSupport.h"
#include "SyncTimelinesTestAccess.h"

#include "KivoKit/Support/Clock.h"
#include "KivoKit/Sync/MessageReaders.h"
#include "KivoKit/Sync/PersistedRecords.h"
#include "KivoKit/Sync/SyncDiskStore.h"

#include <QFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>

using namespace KivoKit;
using namespace SyncTest;
using TimelineAccess = SyncTimelinesTestAccess;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::runTask;
using VantorTest::spinUntil;

namespace {

// Must stay the same id as in listingPath and in the "Messages/s1.json" paths below, since the
// relay routes and the cache file are addressed by it.
const QString sid = QStringLiteral("s1");
const QByteArray listingPath = "/v3/sessions/s1/messages";
// The seq that lines carry before the server has numbered them. Comparing seqs() with a range() of
// server seqs therefore also proves that no local line is left in the timeline.
constexpr std::int64_t localSeq = TimelineMessage::localSeq;

// The relay's message listing of one session, paged as the server pages it: "after_seq" gives the first
// `limit` messages above the cursor, "before_seq" the last `limit` below it, "hasMore" whether the request
// left some out.
struct Listing {
    // Both paging branches cut by position and not by seq, so the order matters: tests have to add
    // messages with rising seqs.
    std::vector<SessionMessage> messages; // by seq ascending
    // Filled before the failure check and before a reply is held, so refused and still unanswered
    // requests count too.
    std::vector<QString> queries;
    bool omitHasMore = false;
    bool alwaysHasMore = false;
    // A held reply is computed when the request comes in. Messages added to the listing after that
    // are not in it, and clearing the flag affects later requests only; the held one waits for
    // releaseHeld().
    bool hold = false;
    int failFromRequest = -1; // this request (0-based) and every later one answer 500

    // Answers one GET. A request with "after_seq" pages forward from that cursor; any other
    // request is treated as "before_seq" and pages backward. Both compare strictly, so the message
    // at the cursor itself is not repeated.
    HttpResponse answer(const HttpRequest& request) {
        const QUrlQuery query(QUrl::fromEncoded(request.target).query());
        queries.push_back(query.toString());
        // The current request is already in `queries`, hence ">" and not ">=". With
        // failFromRequest = 2, requests 0 and 1 are answered, and the third one finds size 3 and
        // fails.
        if (failFromRequest >= 0 && int(queries.size()) > failFromRequest)
            return HttpResponse::json(500, R"({"error":"down"})");
        const std::int64_t limit = query.queryItemValue("limit").toLongLong();
        std::vector<SessionMessage> page;
        bool more = false;
        if (query.hasQueryItem("after_seq")) {
            // With messages 1..255, after_seq=5 and limit=100, 250 messages match, so `more` is
            // true and the page is cut to 6..105.
            const std::int64_t after = query.queryItemValue("after_seq").toLongLong();
            for (const SessionMessage& message : messages)
                if (message.seq > after)
                    page.push_back(message);
            more = std::int64_t(page.size()) > limit;
            // The minimum keeps resize() from growing a short page, which would pad it with
            // default-constructed messages.
            page.resize(std::min<std::size_t>(page.size(), std::size_t(limit)));
        } else {
            // With messages 1..120, before_seq=2147483647 and limit=100, all 120 match, the first
            // 20 are erased and the page is 21..120, still ascending.
            const std::int64_t before = query.queryItemValue("before_seq").toLongLong();
            for (const SessionMessage& message : messages)
                if (message.seq < before)
                    page.push_back(message);
            more = std::int64_t(page.size()) > limit;
            // Without this condition, a page shorter than the limit would make `page.end() -
            // limit` point before the start of the vector.
            if (more)
                page.erase(page.begin(), page.end() - limit);
        }
        json list = json::array();
        for (const SessionMessage& message : page)
            list.push_back(message.toJson());
        json body{{"messages", list}};
        // omitHasMore leaves the key out altogether, which is a different reply from "hasMore":
        // false and checks how the client reads a missing value.
        if (!omitHasMore)
            body["hasMore"] = more || alwaysHasMore;
        HttpResponse response = HttpResponse::json(200, QByteArray::fromStdString(body.dump()));
        return hold ? HttpResponse::held(response) : response;
    }

    // A sent batch, stored after the newest message as the server stores it, and its receipts.
    HttpResponse store(const HttpRequest& request) {
        // Takes the batch from the POST that the outbox sends. It ignores hold and the failure
        // setting and is not recorded in `queries`, so those describe listing requests alone.
        const json body = json::parse(request.body.toStdString());
        json receipts = json::array();
        for (const json& sent : body["messages"]) {
            SessionMessage message;
            // Read again for each message, so a batch gets consecutive seqs: after 360, two
            // messages would become 361 and 362. An empty listing starts at 1.
            message.seq = messages.empty() ? 1 : messages.back().seq + 1;
            message.id = QStringLiteral("m%1").arg(message.seq);
            message.localId = QString::fromStdString(sent["localId"].get<std::string>());
            // The sealed text is stored as it was sent, so a later listing page hands the client
            // its own ciphertext to open.
            message.content = EncryptedEnvelope{QStringLiteral("encrypted"),
                                                QString::fromStdString(sent["content"].get<std::string>())};
            message.createdAt = message.seq * 10;
            message.updatedAt = message.createdAt;
            messages.push_back(message);
            // A receipt carries no content. The localId is what links it to the message the client
            // queued.
            receipts.push_back(json{{"id", message.id.toStdString()},
                                    {"seq", message.seq},
                                    {"localId", message.localId->toStdString()},
                                    {"createdAt", message.createdAt},
                                    {"updatedAt", message.updatedAt}});
        }
        return HttpResponse::json(200, QByteArray::fromStdString(json{{"messages", receipts}}.dump()));
    }
};

// The plaintext shape the message readers expect: the role at the top and the visible text in
// content.text.
json agentText(const std::string& text) {
    return json{{"role", "agent"}, {"content", {{"type", "text"}, {"text", text}}}};
}

std::vector<std::int64_t> seqs(const QList<TimelineMessage>& lines) {
    std::vector<std::int64_t> out;
    for (const TimelineMessage& line : lines)
        out.push_back(line.seq);
    return out;
}

// Both ends are included; a `last` below `first` gives an empty list.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t seq = first; seq <= last; ++seq)
        out.push_back(seq);
    return out;
}

// Server lines are named "m<seq>" and queued lines by their localId, so one list of ids shows both
// the order and which lines the server has taken over.
QStringList ids(const QList<TimelineMessage>& lines) {
    QStringList out;
    for (const TimelineMessage& line : lines)
        out << line.id;
    return out;
}

HttpResponse bytesReply(const QByteArray& body) {
    HttpResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.body = body;
    return response;
}

// A line as the outbox shows it before the server has the message. Its id and localId are equal,
// and a server message with the same localId is expected to replace it.
TimelineMessage queuedLine(const QString& localId, std::int64_t createdAt) {
    TimelineMessage line;
    line.id = localId;
    line.localId = localId;
    line.seq = localSeq;
    line.createdAt = createdAt;
    line.role = TimelineRole::user;
    line.text = QStringLiteral("queued ") + localId;
    line.deliveryState = MessageDeliveryState::queued;
    return line;
}

// Joins one harness, one session key and one listing, with a clock that moves only when a test
// moves it. The listing and the clock outlive a coordinator, so restart() changes the client while
// the server side and the time stay as they were.
class SyncTimelinesTest : public ::testing::Test {
public:
    void SetUp() override {
        // The true and the 900 are what RealtimeMessagesMoveTheThinkingFlag later expects as the
        // session's active flag and activeAt.
        h.serve({keyedSession(sid, key, SessionSpec{std::nullopt, std::nullopt, true, 1000, 900})}, {});
        h.relay.handle("GET", listingPath,
                       [this](const HttpRequest& request) { return listing.answer(request); });
        h.relay.handle("POST", listingPath,
                       [this](const HttpRequest& request) { return listing.store(request); });
        // Has to be set before restart() builds the coordinator, because the delayed cache writes
        // are driven by this clock.
        h.clock = clock;
        restart();
    }

    // A new coordinator on the same folder (and so the same cache), with the account refreshed.
    void restart() {
        // The refresh has to follow, since a new coordinator learns the session and its key from
        // the account and cannot open anything without them.
        h.make();
        h.refresh();
        ASSERT_NE(crypto(), nullptr);
    }

    SyncCoordinator& coordinator() { return *h.coordinator; }
    // Null while the coordinator holds no key for the session. It is looked up on every call,
    // because a restart or a wipe replaces what an earlier pointer referred to.
    const SessionCrypto* crypto() { return SyncCoordinatorTestAccess::sessionCrypto(coordinator(), sid); }

    // Seals `body` with the session's key, so the coordinator can really decrypt it. Id and times
    // follow from the seq: message(3) is "m3" with both times 30, which lets tests predict the
    // order and the record's updatedAt.
    SessionMessage message(std::int64_t seq, const json& body,
                           std::optional<QString> localId = std::nullopt) {
        SessionMessage message;
        message.id = QStringLiteral("m%1").arg(seq);
        message.seq = seq;
        message.localId = std::move(localId);
        message.content = EncryptedEnvelope{QStringLiteral("encrypted"), key.seal(body)};
        message.createdAt = seq * 10;
        message.updatedAt = seq * 10;
        return message;
    }
    SessionMessage message(std::int64_t seq) {
        return message(seq, agentText("reply " + std::to_string(seq)));
    }

    // The server holds messages first..last.
    void serverHolds(std::int64_t first, std::int64_t last) {
        // Appends to what is already there, so successive calls need rising ranges, as in
        // serverHolds(1, 5) and then serverHolds(6, 255).
        for (std::int64_t seq = first; seq <= last; ++seq)
            listing.messages.push_back(message(seq));
    }

    std::vector<std::int64_t> cachedSeqs() {
        std::vector<std::int64_t> out;
        // Reads the folder through a separate store, so the result is what has reached the disk
        // and not what the coordinator holds in memory.
        for (const SessionMessage& message : SyncDiskStore(h.folder.path()).loadMessages(sid))
            out.push_back(message.seq);
        return out;
    }

    // Empty when the session has no cursor, for instance after a wipe, and 0 when it was opened
    // and the server had no messages. Tests rely on the difference.
    std::optional<std::int64_t> last() { return TimelineAccess::lastSequence(coordinator(), sid); }
    std::optional<std::int64_t> oldest() { return TimelineAccess::oldestSequence(coordinator(), sid); }

    Harness h;
    // Built from h.account, so it has to be declared after `h`: members are initialised in the
    // order of their declaration.
    DataKey key{h.account};
    Listing listing;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// --- Opening -----------------------------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, OpeningWithoutACacheShowsTheNewestPageAndCachesOnlyEncryptedMessages) {
    serverHolds(1, 118);
    SessionMessage plain = message(119);
    plain.content.t = QStringLiteral("plain"); // not sealed as the session's messages are
    listing.messages.push_back(plain);
    SessionMessage garbled = message(120);
    garbled.content.c = base64(QByteArray(64, 'x')); // Base64, but does not open
    listing.messages.push_back(garbled);

    const QList<TimelineMessage> lines = runTask(coordinator().openSession(sid));

    // The cursor lies above every seq in the listing, so "before" it means the newest page.
    EXPECT_EQ(listing.queries, std::vector<QString>{"before_seq=2147483647&limit=100"}); // and no catch-up
    EXPECT_EQ(seqs(lines), range(21, 120));
    EXPECT_EQ(last(), 120);
    EXPECT_EQ(oldest(), 21);
    // The page begins at 21, so 1..20 are still on the server.
    EXPECT_TRUE(coordinator().hasOlderMessages(sid));
    EXPECT_EQ(lines.front().role, TimelineRole::agent);
    EXPECT_EQ(lines.front().text, "reply 21");
    EXPECT_FALSE(lines.front().isEncryptedPlaceholder);
    // The page starts at seq 21, so indexes 98 and 99 are seqs 119 and 120. One has the wrong
    // envelope type and the other fails to open, yet both become visible placeholders and leave no
    // gap in the seqs.
    for (const TimelineMessage& line : {lines[98], lines[99]}) {
        EXPECT_EQ(line.role, TimelineRole::undecryptable);
        EXPECT_EQ(line.text, QStringLiteral("无法解密"));
        EXPECT_TRUE(line.isEncryptedPlaceholder);
        EXPECT_EQ(line.deliveryState, MessageDeliveryState::delivered);
    }
    // The message that is not "encrypted" stays in memory only; the one that does not open is cached.
    std::vector<std::int64_t> expected = range(21, 118);
    expected.push_back(120);
    EXPECT_EQ(cachedSeqs(), expected);
    // The raw list in memory does hold the message of type "plain": 100 entries here against 99 in
    // the cache file.
    EXPECT_EQ(TimelineAccess::rawTimeline(coordinator(), sid)->size(), 100u);
}

TEST_F(SyncTimelinesTest, OpeningAnEmptySessionSetsBothCursorsToZero) {
    EXPECT_TRUE(runTask(coordinator().openSession(sid)).isEmpty());
    EXPECT_EQ(last(), 0);
    EXPECT_EQ(oldest(), 0);
    EXPECT_TRUE(TimelineAccess::isOpen(coordinator(), sid));
    EXPECT_FALSE(coordinator().hasOlderMessages(sid));
    // With the oldest cursor at 0 the call returns without asking the server, which the count of
    // one request below confirms.
    EXPECT_FALSE(runTask(coordinator().loadOlderMessages(sid)));
    EXPECT_EQ(listing.queries.size(), 1u);
}

// The first coordinator caches 1..5, the server then grows to 255, and a second coordinator has to
// show the cached part without a request before it pages forward through the rest.
TEST_F(SyncTimelinesTest, ReopeningShowsTheCacheAtOnceAndCatchesUpPageByPageBeforeReturning) {
    serverHolds(1, 5);
    runTask(coordinator().openSession(sid));
    serverHolds(6, 255);
    restart();
    // The listing survives the restart, so the first opening's request has to be cleared for the
    // comparisons below.
    listing.queries.clear();

    EXPECT_EQ(seqs(coordinator().openCachedSession(sid)), range(1, 5));
    EXPECT_TRUE(listing.queries.empty());
    EXPECT_EQ(last(), 5);

    const QList<TimelineMessage> lines = runTask(coordinator().openSession(sid));
    // The pages bring 6..105, 106..205 and 206..255. Each cursor is the last seq of the page
    // before, and the third reply says there is no more, which ends the loop.
    EXPECT_EQ(listing.queries, (std::vector<QString>{"after_seq=5&limit=100", "after_seq=105&limit=100",
                                                     "after_seq=205&limit=100"}));
    EXPECT_EQ(seqs(lines), range(1, 255));
    EXPECT_EQ(last(), 255);
    EXPECT_EQ(oldest(), 1);
    EXPECT_EQ(cachedSeqs(), range(1, 255));

    // A page that brings nothing new ends the loop, whatever the server says about more.
    listing.queries.clear();
    // The reply is now an empty page that still claims more. Going by hasMore alone would repeat
    // the same request without end.
    listing.alwaysHasMore = true;
    runTask(TimelineAccess::catchUp(coordinator(), sid));
    EXPECT_EQ(listing.queries, std::vector<QString>{"after_seq=255&limit=100"});
}

TEST_F(SyncTimelinesTest, AFailedCatchUpPageKeepsWhatEarlierPagesBrought) {
    serverHolds(1, 5);
    runTask(coordinator().openSession(sid));
    serverHolds(6, 150);
    // Requests count from 0: the opening is 0, the page 6..105 is 1, and the page that would bring
    // 106..150 is 2 and gets the 500.
    listing.failFromRequest = 2; // the second catch-up page
    // The failure does not come out of the task: catchUp ends normally, and the cursor stays at
    // 105 so that a later catch-up can go on from there.
    runTask(TimelineAccess::catchUp(coordinator(), sid));
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 105));
    EXPECT_EQ(last(), 105);
    EXPECT_EQ(cachedSeqs(), range(1, 105));

    // A cached session still opens when the server cannot be reached.
    restart();
    // The listing still answers 500 here, so the messages come from the cache and the failed
    // catch-up does not spoil the opening.
    EXPECT_EQ(seqs(runTask(coordinator().openSession(sid))), range(1, 105));
}

TEST_F(SyncTimelinesTest, WithoutASessionKeyNothingOpens) {
    const QString unknown = QStringLiteral("nobody");
    const int refreshes = h.requests("/v2/sessions");
    // Turns the outcome of a call into a value: the kind of a SyncError, or nothing when the call
    // returns. Other exceptions pass through and fail the test.
    const auto kindOf = [](auto&& call) {
        try {
            call();
        } catch (const SyncError& error) {
            // A lambda with a deduced return type needs the same type from every return, so both
            // paths give a std::optional of the kind.
            return std::optional(error.kind());
        }
        return std::optional<SyncError::Kind>();
    };
    const auto unavailable = std::optional(SyncError::Kind::sessionUnavailable);
    EXPECT_EQ(kindOf([&] { runTask(coordinator().openSession(unknown)); }), unavailable);
    EXPECT_EQ(h.requests("/v2/sessions"), refreshes + 1); // it looked once more before giving up
    EXPECT_EQ(kindOf([&] { coordinator().openCachedSession(unknown); }), unavailable);
    EXPECT_EQ(kindOf([&] { coordinator().rawChatMessages(unknown); }), unavailable);
    EXPECT_EQ(kindOf([&] { runTask(coordinator().downloadAttachment(unknown, "ref")); }), unavailable);
    // Reading a timeline is no error for an unknown session; it is just empty, unlike the calls
    // above, which throw.
    EXPECT_TRUE(coordinator().timeline(unknown).isEmpty());
    EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), unknown));
}

TEST_F(SyncTimelinesTest, PagesInFlightEndWithTheCoordinator) {
    serverHolds(1, 150);
    // Shows 51..150, which leaves older messages for loadOlderMessages() to ask for. The hold is
    // set only afterwards, or this opening would wait as well.
    runTask(coordinator().openSession(sid));
    listing.hold = true;
    // A gap makes the realtime handler wait for a catch-up page; an older page waits too.
    QCoro::Task<void> catchingUp = TimelineAccess::handleNewMessage(coordinator(), sid, message(152));
    QCoro::Task<bool> paging = coordinator().loadOlderMessages(sid);
    // Both requests have to be waiting at the relay before the coordinator goes away; otherwise a
    // task might not have reached its suspension point yet.
    ASSERT_TRUE(spinUntil([&] { return h.relay.server().heldCount() == 2; }));

    // Destroys the coordinator while two of its coroutines are suspended. The catch-up has no
    // caller interested in a result and ends normally, while the caller of loadOlderMessages() is
    // told by a CancelledError.
    h.coordinator.reset();
    runTask(std::move(catchingUp)); // ends quietly
    EXPECT_THROW(runTask(std::move(paging)), CancelledError);
}

// --- Older pages -------------------------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, OlderPagesFollowTheOldestCursor) {
    serverHolds(1, 350);
    runTask(coordinator().openSession(sid));
    ASSERT_EQ(oldest(), 251);

    // Older messages arrived, but without the server's word that more exist.
    listing.omitHasMore = true;
    // The result reports the server's hasMore and not whether messages came: 151..250 did arrive,
    // but a missing key counts as false. The oldest cursor moves all the same, so the next call
    // continues from 151.
    EXPECT_FALSE(runTask(coordinator().loadOlderMessages(sid)));
    EXPECT_EQ(oldest(), 151);
    listing.omitHasMore = false;

    EXPECT_TRUE(runTask(coordinator().loadOlderMessages(sid)));
    EXPECT_EQ(oldest(), 51);
    // The last page, 1..50, is shorter than the limit, so the server reports nothing more.
    EXPECT_FALSE(runTask(coordinator().loadOlderMessages(sid)));
    EXPECT_EQ(oldest(), 1);
    EXPECT_EQ(listing.queries,
              (std::vector<QString>{"before_seq=2147483647&limit=100", "before_seq=251&limit=100",
                                    "before_seq=151&limit=100", "before_seq=51&limit=100"}));
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 350));
    EXPECT_EQ(cachedSeqs(), range(1, 350));
    EXPECT_EQ(last(), 350);

    // At seq 1 there is nothing older to ask for.
    EXPECT_FALSE(coordinator().hasOlderMessages(sid));
    EXPECT_FALSE(runTask(coordinator().loadOlderMessages(sid)));
    EXPECT_EQ(listing.queries.size(), 4u);
}

// --- Realtime messages -------------------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, RealtimeMessagesAppendInOrderAndAGapCatchesUp) {
    // Not open yet: only the record follows.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(3)));
    EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), sid));
    // The session's record takes the seq and the time from the pushed message, 3 and 3 * 10, even
    // though no timeline exists to append to.
    EXPECT_EQ(SyncCoordinatorTestAccess::sessionRecords(coordinator()).at(sid).seq, 3);
    EXPECT_EQ(SyncCoordinatorTestAccess::sessionRecords(coordinator()).at(sid).updatedAt, 30);
    EXPECT_TRUE(listing.queries.empty());

    serverHolds(1, 3);
    runTask(coordinator().openSession(sid));
    serverHolds(4, 7);
    listing.queries.clear();

    // Seq 4 is exactly last + 1, so the pushed message is appended as it is and no listing request
    // is needed.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(4)));
    EXPECT_TRUE(listing.queries.empty());
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 4));
    EXPECT_EQ(last(), 4);
    clock->advance(SyncSessionTimelines::cacheDelay); // the message file follows within that delay
    // The write may finish some time after the clock makes it due, so the file is polled; the
    // check below then reports the difference if it did not arrive.
    spinUntil([&] { return cachedSeqs() == range(1, 4); });
    EXPECT_EQ(cachedSeqs(), range(1, 4));

    // Seq 7 does not follow 4. Appending it alone would hide 5 and 6 behind a cursor of 7, so the
    // handler asks for everything after 4, and message 7 comes with that page.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(7)));
    EXPECT_EQ(listing.queries, std::vector<QString>{"after_seq=4&limit=100"});
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 7));
    EXPECT_EQ(last(), 7);

    // A repeat asks the server too, and adds nothing.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(7)));
    // Seq 7 is not last + 1 either, so it takes the same path as a gap and gets an empty page.
    EXPECT_EQ(listing.queries.back(), "after_seq=7&limit=100");
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 7));
}

// The session is not opened here: the activity follows pushed messages even when there is no
// timeline to show them in.
TEST_F(SyncTimelinesTest, RealtimeMessagesMoveTheThinkingFlag) {
    const auto content = [](json value) {
        return json{{"role", "agent"}, {"content", std::move(value)}};
    };
    struct Step {
        json body;
        bool thinking;
    };
    // The steps build on each other, since each one starts from the flag the step before left. In
    // the last one "task_started" inside "output" does not count, and it is the "turn-start" in
    // `ev` that sets the flag.
    const std::vector<Step> steps = {
        {content({{"type", "codex"}, {"data", {{"type", "task_started"}}}}), true},
        {content({{"type", "text"}, {"text", "hello"}}), true}, // says nothing: unchanged
        {content({{"type", "acp"}, {"data", {{"type", "turn_aborted"}}}}), false},
        {content({{"type", "output"}, {"data", {{"type", "task_started"}, {"ev", {{"t", "turn-start"}}}}}}),
         true},
    };
    std::int64_t seq = 1;
    for (const Step& step : steps) {
        runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(seq++, step.body)));
        const SessionActivity* activity = TimelineAccess::activity(coordinator(), sid);
        ASSERT_NE(activity, nullptr);
        EXPECT_EQ(activity->thinking, step.thinking) << step.body.dump();
        // Taken from the record the first time, kept afterwards.
        EXPECT_TRUE(activity->active);
        EXPECT_EQ(activity->activeAt, 900);
    }
    // The last step left the flag true, and it has to reach the snapshot as well as the internal
    // activity.
    EXPECT_TRUE(h.coordinator->currentSnapshot().sessions.front().isThinking);
}

// An own message that the server pushes back in order takes the place of its local line, so that the agent's
// later replies come after it.
TEST_F(SyncTimelinesTest, OwnMessageEchoedInOrderReplacesItsLocalLine) {
    serverHolds(1, 2);
    runTask(coordinator().openSession(sid));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-1", 25));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-2", 26));

    // Seq 3 follows 2, so this goes through the in-order append and not through a catch-up. The
    // shared localId "loc-1" is what ties the pushed message to the queued line.
    runTask(TimelineAccess::handleNewMessage(
        coordinator(), sid,
        message(3, json{{"role", "user"}, {"content", {{"type", "text"}, {"text", "hi"}}}}, "loc-1")));
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(4)));

    const QList<TimelineMessage> lines = coordinator().timeline(sid);
    // "loc-1" is gone, its message stands at its server position, and "loc-2" stays behind all
    // server lines, even behind m4, which came later.
    EXPECT_EQ(ids(lines), (QStringList{"m1", "m2", "m3", "m4", "loc-2"}));
    EXPECT_EQ(lines[2].localId, "loc-1");
    EXPECT_EQ(lines[2].role, TimelineRole::user);
    EXPECT_EQ(lines[2].deliveryState, MessageDeliveryState::delivered);
    EXPECT_EQ(listing.queries.size(), 1u); // both followed in order
}

// --- The message cache file -------------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, RealtimeMessagesReachTheCacheFileWithinTheDelayInOneWrite) {
    serverHolds(1, 3);
    runTask(coordinator().openSession(sid));
    // Three messages at the same clock time share one delay, so no write is due until the clock
    // has moved by the whole cacheDelay.
    for (std::int64_t seq = 4; seq <= 6; ++seq)
        runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(seq)));
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 6));
    EXPECT_EQ(cachedSeqs(), range(1, 3));
    // One millisecond short of the delay, the file must still be the one written at the opening;
    // the next step reaches the limit exactly.
    clock->advance(SyncSessionTimelines::cacheDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(cachedSeqs(), range(1, 3));
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(spinUntil([&] { return cachedSeqs() == range(1, 6); }));
    // Written from the lines kept per message: the file a whole-list save writes, byte for byte.
    QFile file(h.folder.filePath("Messages/s1.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The delayed write puts the file together differently from a save of the whole list, so
    // comparing the bytes catches any difference in layout or escaping between the two.
    EXPECT_EQ(file.readAll(),
              Json::dump(PersistedMessageCache{*TimelineAccess::rawTimeline(coordinator(), sid)}.toJson()));

    // Reopened from the cache before the delay is over: the file is brought up to date first.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(7)));
    // The file on disk still ends at 6 when this is called. Reading it without writing the pending
    // message first would drop 7 from the timeline.
    EXPECT_EQ(seqs(coordinator().openCachedSession(sid)), range(1, 7));
}

// Both ways of ending a coordinator have to write out the messages whose delayed write is still
// pending, because no timer will run for them afterwards.
TEST_F(SyncTimelinesTest, NoRealtimeMessageIsLostFromTheCacheAtStopOrAtTheEnd) {
    const std::vector<std::pair<const char*, std::function<void()>>> endings = {
        {"stop",
         [&] {
             runTask(coordinator().stop());
         }},
        {"destruction",
         [&] {
             h.coordinator.reset();
         }},
    };
    serverHolds(1, 2);
    runTask(coordinator().openSession(sid));
    // Hides the fixture's last() in this test and counts the seqs across both endings: "stop" adds
    // 3 and 4, "destruction" adds 5 and 6.
    std::int64_t last = 2;
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 2; ++i)
            runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(++last)));
        end(); // no clock moved
        // The listing holds only 1 and 2, so the pushed messages can come from nowhere but the
        // cache file.
        EXPECT_EQ(cachedSeqs(), range(1, last));
        restart();
        // Opening from the cache also sets the cursor for the next round: the following push has
        // to be last + 1 to be appended without a catch-up.
        EXPECT_EQ(seqs(coordinator().openCachedSession(sid)), range(1, last));
    }
}

TEST_F(SyncTimelinesTest, ADeletedSessionsCacheFileDoesNotComeBack) {
    serverHolds(1, 2);
    runTask(coordinator().openSession(sid));
    // Leaves a delayed write pending, which the deletion has to cancel; if it still ran, it would
    // create the removed file again.
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(3)));
    h.handle(RealtimeEvent::DeleteSession{RealtimeUpdateEnvelope("u1", 1, 1), sid});
    clock->advance(SyncSessionTimelines::cacheDelay);
    // The condition is false on purpose, so this spins for the full 50 ms of real time: the manual
    // clock makes a write due, but does not wait for it to be carried out.
    spinUntil([] { return false; }, std::chrono::milliseconds(50)); // lets a due write run, if one were left
    EXPECT_FALSE(QFile::exists(h.folder.filePath("Messages/s1.json")));
}

// --- Keeping the outbox's lines ----------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, OpeningKeepsOutboxLinesAndLinesAddedWhileThePageIsInFlight) {
    serverHolds(1, 3);
    // The server already has the message queued as "loc-sent", so the page has to replace that
    // line and not show the message twice.
    listing.messages.push_back(message(4, agentText("mine"), "loc-sent"));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-sent", 1));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-early", 2));

    listing.hold = true;
    QCoro::Task<QList<TimelineMessage>> opening = coordinator().openSession(sid);
    // Once the request is held, its page is fixed. The lines added next exist only in the
    // timeline, so the opening has to merge with the timeline as it is when the reply arrives and
    // not as it was when it asked.
    ASSERT_TRUE(spinUntil([&] { return h.relay.server().heldCount() == 1; }));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-late", 3));
    TimelineMessage failed = queuedLine("loc-failed", 4);
    failed.deliveryState = MessageDeliveryState::failed;
    TimelineAccess::appendTimeline(coordinator(), sid, failed);
    h.relay.server().releaseHeld();

    const QList<TimelineMessage> lines = runTask(std::move(opening));
    // m4 took the place of "loc-sent". The other local lines follow the server lines by createdAt,
    // 2, 3 and 4, whether they are queued or failed.
    EXPECT_EQ(ids(lines), (QStringList{"m1", "m2", "m3", "m4", "loc-early", "loc-late", "loc-failed"}));
    EXPECT_EQ(lines[3].localId, "loc-sent");
    EXPECT_EQ(lines.back().deliveryState, MessageDeliveryState::failed);
    // Both cursors come from server messages alone; the local lines, with their localSeq, do not
    // move them.
    EXPECT_EQ(last(), 4);
    EXPECT_EQ(oldest(), 1);
}

TEST_F(SyncTimelinesTest, ReopeningFromTheCacheKeepsOutboxLinesTheCacheDoesNotHave) {
    serverHolds(1, 2);
    listing.messages.push_back(message(3, agentText("mine"), "loc-sent"));
    runTask(coordinator().openSession(sid));
    // The cache now holds "loc-sent" as m3, and the new coordinator has an empty timeline until
    // the two lines below are added.
    restart();
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-sent", 1));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-queued", 2));

    EXPECT_EQ(ids(coordinator().openCachedSession(sid)), (QStringList{"m1", "m2", "m3", "loc-queued"}));
}

// Sending to a session that was never opened must not page through its whole history.
TEST_F(SyncTimelinesTest, CatchUpWithOnlyLocalLinesFetchesOnlyTheNewestPage) {
    serverHolds(1, 249);
    listing.messages.push_back(message(250, agentText("mine"), "loc-1"));
    // Adding a local line opens a timeline that has no server message in it, so there is no cursor
    // to catch up from. Starting at 0 would fetch all 250 messages in three pages.
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-1", 1));

    runTask(TimelineAccess::catchUp(coordinator(), sid));

    EXPECT_EQ(listing.queries, std::vector<QString>{"before_seq=2147483647&limit=100"});
    const QList<TimelineMessage> lines = coordinator().timeline(sid);
    // No localSeq is in the list, so "loc-1" was replaced by message 250 and does not stand beside
    // it.
    EXPECT_EQ(seqs(lines), range(151, 250));
    EXPECT_EQ(lines.back().localId, "loc-1");
    EXPECT_EQ(last(), 250);
    EXPECT_EQ(oldest(), 151);

    // From here on it catches up from the cursor as usual.
    runTask(TimelineAccess::catchUp(coordinator(), sid));
    EXPECT_EQ(listing.queries.back(), "after_seq=250&limit=100");
}

// --- Wiping the local data ---------------------------------------------------------------------------------

// The server holds 1..350 and the session shows 251..350 when the local data is wiped; ten messages arrive
// and the user sends one. The session starts over as one never opened: the send's catch-up fetches the newest
// page, and paging back from there reaches seq 1 without a hole, with the coordinator restarted from its
// cache before paging back (0), after one older page (1) or after the last (3).
class SyncTimelinesWipe : public SyncTimelinesTest, public ::testing::WithParamInterface<int> {};

TEST_P(SyncTimelinesWipe, ASendAndPagingBackAfterAWipeLeaveNoHoleAcrossARestart) {
    serverHolds(1, 350);
    runTask(coordinator().openSession(sid));
    ASSERT_EQ(seqs(coordinator().timeline(sid)), range(251, 350));

    coordinator().wipeLocalData();
    EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), sid));
    EXPECT_EQ(last(), std::nullopt);
    EXPECT_EQ(oldest(), std::nullopt);
    // Nothing is known about the history now. The first message being unknown must not read as
    // older messages being there to load.
    EXPECT_FALSE(coordinator().hasOlderMessages(sid));
    // The wipe took the key along with the timelines, so the pushes and the send below need this
    // refresh first.
    h.refresh(); // the session's key comes back with the account
    ASSERT_NE(crypto(), nullptr);

    // Pushed while nothing is open: only the session's record follows them.
    for (std::int64_t seq = 351; seq <= 360; ++seq) {
        // Put in the listing as well as pushed: the push changes only the record, and the page
        // after the send has to find these messages on the server.
        listing.messages.push_back(message(seq));
        runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(seq)));
    }
    EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), sid));

    runTask(coordinator().send("hello", sid));
    // The sending goes on after send() has returned. The POST stores "hello" as 361, and the
    // catch-up that follows it is over once the outbox stops flushing.
    ASSERT_TRUE(spinUntil([&] { return !SyncOutboxTestAccess::flushing(coordinator(), sid); }));
    EXPECT_EQ(listing.queries.back(), "before_seq=2147483647&limit=100");
    const QList<TimelineMessage> lines = coordinator().timeline(sid);
    // The newest 100 of 1..361. The old part 251..261 is not shown, because the wipe removed it
    // and joining it again would need pages that were not fetched.
    EXPECT_EQ(seqs(lines), range(262, 361));
    EXPECT_EQ(lines.back().text, "hello");
    EXPECT_EQ(lines.back().deliveryState, MessageDeliveryState::delivered);

    // A push that follows the new newest seq is appended in order, without a request.
    const std::size_t asked = listing.queries.size();
    // Also added to the listing, so that the server and the timeline agree when the restarted
    // coordinator catches up.
    listing.messages.push_back(message(362));
    runTask(TimelineAccess::handleNewMessage(coordinator(), sid, message(362)));
    EXPECT_EQ(listing.queries.size(), asked);

    // At every step the timeline is oldest..362 and says truthfully whether older messages exist.
    const auto showsNoHole = [&] {
        // A missing cursor becomes 0, and range(0, 362) cannot match the timeline, so the check
        // fails instead of passing by accident.
        const std::int64_t first = oldest().value_or(0);
        EXPECT_EQ(seqs(coordinator().timeline(sid)), range(first, 362));
        EXPECT_EQ(coordinator().hasOlderMessages(sid), first > 1);
    };
    showsNoHole();
    // From 262 the pages start at 162, then 62, then 1, so three pages reach the beginning and a
    // parameter of 3 restarts with the whole history cached.
    for (int page = 0; page < GetParam(); ++page) {
        runTask(coordinator().loadOlderMessages(sid));
        showsNoHole();
    }

    restart();
    runTask(coordinator().openSession(sid));
    showsNoHole();
    // At most three pages are needed from any of the starting points. The limit of 4 ends the loop
    // if hasOlderMessages() kept saying yes.
    for (int page = 0; page < 4 && coordinator().hasOlderMessages(sid); ++page) {
        runTask(coordinator().loadOlderMessages(sid));
        showsNoHole();
    }
    EXPECT_EQ(seqs(coordinator().timeline(sid)), range(1, 362));
    EXPECT_FALSE(coordinator().hasOlderMessages(sid));
    EXPECT_EQ(cachedSeqs(), range(1, 362));
}

INSTANTIATE_TEST_SUITE_P(OlderPagesBeforeTheRestart, SyncTimelinesWipe, ::testing::Values(0, 1, 3));

// Awaits `task`; true when it ended cancelled.
template <typename T> QCoro::Task<bool> endsCancelled(QCoro::Task<T> task) {
    try {
        // A result is dropped, as only the way the task ends matters. Exceptions other than
        // CancelledError pass through to runTask().
        co_await std::move(task);
    } catch (const CancelledError&) {
        co_return true;
    }
    co_return false;
}

// A page asked for before a wipe and answered after it, when a refresh has brought the key back, is dropped:
// it would start the timeline above a hole or below one, and write the file the wipe removed.
TEST_F(SyncTimelinesTest, APageAskedForBeforeAWipeChangesNothingWhenItArrives) {
    struct Case {
        const char* name;
        bool openedBefore; // and so cached
        // A function and not a task, because the request must go out only after the case has set
        // up its listing and its hold.
        std::function<QCoro::Task<bool>()> start;
        bool cancelled; // else it ends quietly
    };
    // In the last case the opening has shown 253..352, so a push of 352 is not last + 1 and makes
    // the handler ask for a page. That task ends quietly, while the callers of the other three
    // learn of the cancellation.
    const std::vector<Case> cases = {
        {"open without a cache", false, [&] { return endsCancelled(coordinator().openSession(sid)); }, true},
        {"open from the cache", true, [&] { return endsCancelled(coordinator().openSession(sid)); }, true},
        {"older page", true, [&] { return endsCancelled(coordinator().loadOlderMessages(sid)); }, true},
        {"catch-up after a gap", true,
         [&] { return endsCancelled(TimelineAccess::handleNewMessage(coordinator(), sid, message(352))); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with fresh messages, counters and flags. The relay's handler reads this
        // member through the fixture, so assigning to it is enough.
        listing = Listing();
        serverHolds(1, 352);
        if (c.openedBefore)
            runTask(coordinator().openSession(sid));
        listing.hold = true;
        QCoro::Task<bool> pending = c.start();
        ASSERT_TRUE(spinUntil([&] { return h.relay.server().heldCount() == 1; }));
        // The held reply stays held; only new requests are answered at once. A client that wrongly
        // asked again after the wipe would get an answer and show up in the count.
        listing.hold = false;
        const std::size_t asked = listing.queries.size();

        coordinator().wipeLocalData();
        // Comes before the release on purpose. With the key back the late page could be decrypted,
        // so it has to be dropped because of the wipe and not for want of a key.
        h.refresh();
        ASSERT_NE(crypto(), nullptr);
        h.relay.server().releaseHeld();

        EXPECT_EQ(runTask(std::move(pending)), c.cancelled);
        EXPECT_EQ(listing.queries.size(), asked);
        EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), sid));
        EXPECT_EQ(last(), std::nullopt);
        EXPECT_EQ(oldest(), std::nullopt);
        EXPECT_FALSE(QFile::exists(h.folder.filePath("Messages/s1.json")));
    }
}

// A wipe while a reconnection catches up the open timelines closes them all: the catch-up under way drops its
// page, and the sessions still to come are not opened again.
TEST_F(SyncTimelinesTest, AReconnectionThatAWipeInterruptsOpensNoWipedTimelineAgain) {
    const QString other = QStringLiteral("s2");
    const DataKey otherKey{h.account};
    Listing otherListing; // empty
    h.serve({keyedSession(sid, key), keyedSession(other, otherKey)}, {});
    h.relay.handle("GET", "/v3/sessions/s2/messages",
                   [&otherListing](const HttpRequest& request) { return otherListing.answer(request); });
    // Serving a second session is not enough: the coordinator knows it and its key only after a
    // refresh.
    h.refresh();
    serverHolds(1, 350);
    runTask(coordinator().openSession(sid));
    runTask(coordinator().openSession(other));

    listing.hold = otherListing.hold = true;
    QCoro::Task<void> reconnecting = SyncOutboxTestAccess::handleReconnect(coordinator());
    // One held request, although two timelines are open, shows that the reconnection catches them
    // up one after the other, so the wipe falls between the first and the second.
    ASSERT_TRUE(spinUntil([&] { return h.relay.server().heldCount() == 1; }));
    listing.hold = otherListing.hold = false;
    // Adds up both listings, because the test does not depend on which session's catch-up comes
    // first.
    const std::size_t asked = listing.queries.size() + otherListing.queries.size();
    coordinator().wipeLocalData();
    h.refresh();
    h.relay.server().releaseHeld();
    // The interrupted reconnection has to end normally; an exception here would fail the test.
    runTask(std::move(reconnecting));

    EXPECT_EQ(listing.queries.size() + otherListing.queries.size(), asked);
    for (const QString& id : {sid, other}) {
        EXPECT_FALSE(TimelineAccess::isOpen(coordinator(), id)) << id.toStdString();
        EXPECT_FALSE(QFile::exists(h.folder.filePath("Messages/" + id + ".json"))) << id.toStdString();
    }
}

// --- Merge and append rules --------------------------------------------------------------------------------

TEST_F(SyncTimelinesTest, MergeReplacesByLocalIdThenDropsKnownIds) {
    const SessionCrypto& sessionCrypto = *crypto();
    const SessionMessage first = message(1);
    // Merging into empty lists is the short way to get m1 as a decrypted line. The queued lines
    // are given in falling order of createdAt, so the merge has to sort them.
    QList<TimelineMessage> current = {
        TimelineAccess::mergeTimeline({}, {}, {first}, sessionCrypto).first.front(), queuedLine("loc-a", 50),
        queuedLine("loc-b", 40), queuedLine("loc-c", 30)};

    // Has the id of m1 but another text and time, so it shows which version wins when an id is
    // already known.
    SessionMessage again = message(1, agentText("changed"));
    again.createdAt = 999;
    // The incoming messages are out of order, 3, 1, 2, and have to come out by seq. The lines and
    // the raw messages are merged together and returned as a pair.
    const auto [lines, raw] = TimelineAccess::mergeTimeline(
        current, {first}, {message(3, agentText("echo"), "loc-a"), again, message(2)}, sessionCrypto);

    // loc-a became its server line; the known id m1 kept its line and its raw message; queued lines last,
    // by createdAt.
    EXPECT_EQ(ids(lines), (QStringList{"m1", "m2", "m3", "loc-c", "loc-b"}));
    EXPECT_EQ(lines[0].text, "reply 1");
    EXPECT_EQ(lines[2].localId, "loc-a");
    EXPECT_EQ(lines[2].text, "echo");
    ASSERT_EQ(raw.size(), 3u);
    // Still the first version, with createdAt 10 and not 999. The raw list has three entries
    // against five lines, as queued lines have no server message behind them.
    EXPECT_EQ(raw[0], first);
    EXPECT_EQ(raw[1].seq, 2);
    EXPECT_EQ(raw[2].seq, 3);
}

TEST_F(SyncTimelinesTest, AppendKeepsQueuedLinesInTheirOrderAfterServerLines) {
    // Appending keeps local lines in the order they came, even though the second one has the
    // earlier createdAt. Merging a page, in contrast, sorts them by that time.
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-late", 50));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-early", 10)); // same seq: stays second
    EXPECT_TRUE(TimelineAccess::isOpen(coordinator(), sid));

    // This overload decrypts a server message and files both the line and its raw message. Its seq
    // puts it ahead of the local lines that were there before.
    TimelineAccess::appendTimeline(coordinator(), *crypto(), sid, message(5));
    EXPECT_EQ(ids(coordinator().timeline(sid)), (QStringList{"m5", "loc-late", "loc-early"}));

    // A line whose id or localId is already there changes nothing.
    TimelineMessage sameId = queuedLine("m5", 1);
    // Clearing the localId leaves the id as the only match, and the other line has a new id with a
    // known localId, so each rule is checked alone.
    sameId.localId.reset();
    TimelineMessage sameLocalId = queuedLine("other", 1);
    sameLocalId.localId = "loc-late";
    for (const TimelineMessage& line : {sameId, sameLocalId})
        TimelineAccess::appendTimeline(coordinator(), sid, line);
    const QList<TimelineMessage> lines = coordinator().timeline(sid);
    EXPECT_EQ(ids(lines), (QStringList{"m5", "loc-late", "loc-early"}));
    EXPECT_EQ(lines[1].text, "queued loc-late");
    EXPECT_EQ(TimelineAccess::rawTimeline(coordinator(), sid)->size(), 1u);
}

// --- Reading decrypted messages ----------------------------------------------------------------------------

TEST(SyncTimelineReaders, OnlyAJsonObjectIsRead) {
    struct Case {
        const char* plaintext;
        TimelineRole role;
        const char* preview;
        // Empty means the message says nothing about thinking, which leaves the flag as it was;
        // false switches it off.
        std::optional<bool> thinking;
    };
    const auto U = TimelineRole::undecryptable;
    // Together the rows fix the order of choice. The preview takes content.text, then
    // data.message, data.output and data.ev.text, skipping a value that is not a string, as the 5
    // in the fifth-from-first kind of row shows. For "codex" and "acp" a known data.type beats
    // ev.t, so "task_complete" with "turn-start" gives false; an unknown data.type falls back to
    // ev.t.
    const std::vector<Case> cases = {
        {"not json", U, "无法解析的消息", std::nullopt},
        {"\"agent\"", U, "无法解析的消息", std::nullopt}, // a bare scalar is not JSON here
        {"42", U, "无法解析的消息", std::nullopt},
        {"[{\"role\":\"agent\"}]", U, "无法解析的消息", std::nullopt},
        {"{}", U, "消息", std::nullopt},
        {R"({"role":7,"content":{"text":"t"}})", U, "t", std::nullopt},
        {R"({"role":"assistant","content":"plain"})", TimelineRole::session, "消息", std::nullopt},
        {R"({"role":"user","content":{"text":"t","data":{"message":"m"}}})", TimelineRole::user, "t",
         std::nullopt},
        {R"({"role":"agent","content":{"text":5,"data":{"message":"m","output":"o"}}})", TimelineRole::agent,
         "m", std::nullopt},
        {R"({"role":"session","content":{"data":{"output":"o","ev":{"text":"e"}}}})", TimelineRole::session,
         "o", std::nullopt},
        {R"({"role":"undecryptable","content":{"data":{"ev":{"text":"e","t":"turn-end"}}}})", U, "e", false},
        {R"({"role":"agent","content":{"type":"codex","data":{"type":"task_started"}}})", TimelineRole::agent,
         "消息", true},
        {R"({"content":{"type":"acp","data":{"type":"task_complete","ev":{"t":"turn-start"}}}})", U, "消息",
         false},
        {R"({"content":{"type":"codex","data":{"type":"other","ev":{"t":"turn-start"}}}})", U, "消息", true},
        {R"({"content":{"type":"output","data":{"type":"task_started"}}})", U, "消息", std::nullopt},
    };
    for (const Case& c : cases) {
        const QByteArray bytes(c.plaintext);
        EXPECT_EQ(MessageReaders::role(bytes), c.role) << c.plaintext;
        EXPECT_EQ(MessageReaders::preview(bytes), QString::fromUtf8(c.preview)) << c.plaintext;
        EXPECT_EQ(MessageReaders::lifecycleThinking(bytes), c.thinking) << c.plaintext;
    }
}

TEST_F(SyncTimelinesTest, RawChatMessagesDecryptTheRawTimelineInOrder) {
    // Shares seq 2 with m2 but has createdAt 5 against 20. It is listed after m2 and has to come
    // out before it, so equal seqs are ordered by time.
    SessionMessage sameSeqEarlier =
        message(2, json{{"role", "user"}, {"content", {{"type", "text"}, {"text", "a"}}}}, "loc-1");
    sameSeqEarlier.id = "m2-early";
    sameSeqEarlier.createdAt = 5;
    // Opens correctly, but its plaintext is a JSON string and not an object, so it ends up like a
    // message that cannot be decrypted.
    SessionMessage scalar = message(3, json("just text"));
    SessionMessage noContent = message(4, json{{"role", "agent"}});
    SessionMessage plain = message(5);
    plain.content.t = QStringLiteral("plain");
    listing.messages = {message(1), message(2), sameSeqEarlier, scalar, noContent, plain};
    runTask(coordinator().openSession(sid));
    TimelineAccess::appendTimeline(coordinator(), sid, queuedLine("loc-queued", 1)); // not a raw message

    const std::vector<RawChatMessage> raw = coordinator().rawChatMessages(sid);
    ASSERT_EQ(raw.size(), 6u);
    std::vector<std::string> order;
    for (const RawChatMessage& message : raw)
        order.push_back(message.id);
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "m2-early", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(raw[0].role, "agent");
    EXPECT_EQ(raw[0].content, JsonValue::parse(R"({"type":"text","text":"reply 1"})"));
    EXPECT_EQ(raw[1].role, "user");
    EXPECT_EQ(raw[1].localId, "loc-1");
    EXPECT_EQ(raw[1].createdAt, 5);
    // These are m3, which is not an object, and m5, which is not of type "encrypted". Both keep
    // their place in the list so that nothing is silently missing.
    for (const RawChatMessage& message : {raw[3], raw[5]}) {
        EXPECT_EQ(message.role, "undecryptable") << message.id;
        EXPECT_FALSE(message.content) << message.id;
    }
    // m4 was read properly and merely has no content. The role is what tells it apart from the two
    // messages above.
    EXPECT_EQ(raw[4].role, "agent");
    EXPECT_FALSE(raw[4].content);
}

TEST_F(SyncTimelinesTest, AttachmentsAreDownloadedFromTheGrantedURLAndOpened) {
    // The length is given so that the array holds exactly these 18 bytes, without the literal's
    // closing zero.
    const QByteArray picture("\x89PNG picture bytes", 18);
    // A download takes two steps: a POST with the reference returns a URL, and a GET on that URL
    // returns the encrypted bytes. The URL points back at the fake relay, so both steps stay on
    // the loopback.
    h.relay.script(
        "POST", "/v1/sessions/s1/attachments/request-download",
        {HttpResponse::json(
            200, QByteArray::fromStdString(
                     json{{"downloadUrl", h.relay.url().toString().toStdString() + "/blobs/1"}}.dump()))});
    // Encrypted with the session's own key, so getting the picture back proves that the download
    // was decrypted and not just passed on.
    h.relay.script("GET", "/blobs/1", {bytesReply(crypto()->encryptBlob(picture))});

    EXPECT_EQ(runTask(coordinator().downloadAttachment(sid, "ref-1")), picture);
    const auto grants = h.relay.requestsTo("/v1/sessions/s1/attachments/request-download");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(json::parse(grants[0].body.toStdString()), json({{"ref", "ref-1"}}));

    // A blob that does not open is the caller's error.
    h.relay.script("GET", "/blobs/1", {bytesReply(QByteArray(64, 'x'))});
    EXPECT_ANY_THROW(runTask(coordinator().downloadAttachment(sid, "ref-1")));
}

} // namespace
