// The outbox: drafts, send (with attachments), delivery in one batch per session against the loopback relay's
// message store (which deduplicates by localId like the real server), the failure ladder on a manual clock,
// receipts, cancel and retry, and what happens to a batch in flight when the coordinator stops, forgets the
// session or goes away.

#include "SyncTestSupport.h"

#include "RelayMessageStore.h"
#include "SyncOutboxTestAccess.h"

#include "KivoKit/Support/Clock.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace SyncTest;
using Outbox = SyncOutboxTestAccess;
using VantorTest::HttpRequest;
using VantorTest::HttpResponse;
using VantorTest::RelayMessageStore;
using VantorTest::runTask;
using VantorTest::spinUntil;
using Fault = RelayMessageStore::Fault;
using namespace std::chrono_literals;

namespace {

const QString sessionId = QStringLiteral("s1");

// Lets queued work run for a short while, for checks that something does not happen.
void idle() {
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
}

QStringList localIds(const std::vector<PersistedOutboxMessage>& entries) {
    QStringList ids;
    for (const auto& entry : entries)
        ids << entry.localId;
    return ids;
}

// The localIds of one POST body, in order.
QStringList postedIds(const HttpRequest& request) {
    QStringList ids;
    const json body = json::parse(request.body.toStdString());
    for (const auto& message : body["messages"])
        ids << QString::fromStdString(message["localId"].get<std::string>());
    return ids;
}

// The plaintext of a stored message, as the session's crypto opens it.
json openStored(const SessionCrypto& crypto, const RelayMessageStore::Stored& stored) {
    const SessionMessage message =
        SessionMessage::fromJson(json{{"id", stored.id.toStdString()},
                                      {"seq", stored.seq},
                                      {"content", {{"t", "encrypted"}, {"c", stored.content.toStdString()}}},
                                      {"createdAt", stored.createdAt},
                                      {"updatedAt", stored.createdAt}});
    return json::parse(crypto.decryptMessage(message).toStdString());
}

class SyncOutboxTest : public ::testing::Test {
public:
    SyncOutboxTest() {
        h.serve({keyedSession(sessionId, key)}, {});
        store.serve(sessionId);
    }

    // A coordinator on the manual clock that knows the session's keys.
    SyncCoordinator& make() {
        h.coordinator.reset();
        h.coordinator = SyncCoordinator::create(
            KivoAPI(h.account.credentials(h.relay.url()), ApiTest::loopbackSession()),
            h.account.credentials(h.relay.url()), h.transport, h.folder.path(), h.path.factory(), clock);
        h.refresh();
        return *h.coordinator;
    }
    SyncCoordinator& coordinator() { return *h.coordinator; }

    std::vector<PersistedOutboxMessage> queue() const {
        const OutboxMap& outbox = Outbox::outbox(*h.coordinator);
        const auto it = outbox.find(sessionId);
        return it == outbox.end() ? std::vector<PersistedOutboxMessage>() : it->second;
    }
    OutboxMap fileOutbox() const { return SyncDiskStore(h.folder.path()).loadOutbox(); }
    QList<TimelineMessage> timeline() const { return Outbox::timeline(*h.coordinator, sessionId); }
    std::optional<MessageDeliveryState> lineState(const QString& localId) const {
        for (const TimelineMessage& line : timeline())
            if (line.localId == localId)
                return line.deliveryState;
        return std::nullopt;
    }

    QString send(const QString& text) {
        runTask(coordinator().send(text, sessionId));
        return queue().back().localId;
    }
    std::vector<HttpRequest> posts() const {
        std::vector<HttpRequest> sent =
            h.relay.requestsTo("/v3/sessions/" + sessionId.toUtf8() + "/messages");
        std::erase_if(sent, [](const HttpRequest& request) { return request.method != "POST"; });
        return sent;
    }
    bool waitForPosts(std::size_t count) {
        return spinUntil([&] { return posts().size() >= count; });
    }
    bool waitUntilIdle() {
        return spinUntil([&] { return !Outbox::flushing(coordinator(), sessionId); });
    }
    // Waits for the back-off sleep and lets exactly that much manual time pass.
    void passBackOff(std::chrono::milliseconds delay) {
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
        const std::size_t before = posts().size();
        clock->advance(delay - 1ms);
        idle();
        EXPECT_EQ(posts().size(), before) << "sent before its back-off was over";
        clock->advance(1ms);
    }

    Harness h;
    DataKey key{h.account};
    RelayMessageStore store{h.relay};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// --- Drafts --------------------------------------------------------------------------------------------

TEST_F(SyncOutboxTest, DraftsAreKeptOnDiskPerSessionAndAnEmptyTextRemovesOne) {
    make();
    EXPECT_EQ(coordinator().draft(sessionId), "");
    coordinator().saveDraft("  ", sessionId); // not trimmed
    coordinator().saveDraft("other", "s2");
    EXPECT_EQ(coordinator().draft(sessionId), "  ");
    make(); // read from disk, not from memory
    EXPECT_EQ(coordinator().draft(sessionId), "  ");
    coordinator().saveDraft("", sessionId);
    EXPECT_EQ(coordinator().draft(sessionId), "");
    EXPECT_EQ(coordinator().draft("s2"), "other");
}

// --- Sending ---------------------------------------------------------------------------------------------

TEST_F(SyncOutboxTest, SendWithoutSessionKeysFailsAndQueuesNothing) {
    make();
    try {
        runTask(coordinator().send("hello", "unknown"));
        FAIL() << "expected sessionUnavailable";
    } catch (const SyncError& error) {
        EXPECT_EQ(error.kind(), SyncError::Kind::sessionUnavailable);
        EXPECT_STREQ(error.what(), "Session is unavailable");
    }
    EXPECT_TRUE(Outbox::outbox(coordinator()).empty());
    EXPECT_TRUE(Outbox::timeline(coordinator(), "unknown").isEmpty());
    EXPECT_TRUE(fileOutbox().empty());
}

TEST_F(SyncOutboxTest, ASentTextIsPersistedBeforeItIsDeliveredAndKeepsItsLocalId) {
    make();
    store.queueFault(Fault::commitThenHold);
    UserMessageMeta meta;
    meta.sentFrom = "phone";
    meta.model = "fast";
    runTask(coordinator().send("hello", sessionId, meta));

    ASSERT_EQ(queue().size(), 1u);
    const PersistedOutboxMessage entry = queue().front();
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(entry.localId)
                    .hasMatch())
        << entry.localId.toStdString();
    EXPECT_EQ(entry.plaintext, "hello");
    EXPECT_EQ(entry.meta, meta);
    EXPECT_EQ(entry.attempt, 0);
    EXPECT_EQ(entry.createdAt % 1000, 0);
    // On disk before the request was answered: a crash now still sends it.
    ASSERT_TRUE(fileOutbox().contains(sessionId));
    EXPECT_EQ(fileOutbox().at(sessionId).front().localId, entry.localId);

    ASSERT_EQ(timeline().size(), 1);
    const TimelineMessage line = timeline().front();
    EXPECT_EQ(line.id, entry.localId);
    EXPECT_EQ(line.seq, TimelineMessage::localSeq);
    EXPECT_EQ(line.role, TimelineRole::user);
    EXPECT_EQ(line.text, "hello");

    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(postedIds(posts().front()), QStringList{entry.localId});
    EXPECT_EQ(queue().front().deliveryState, OutboxDeliveryState::sending);
    EXPECT_EQ(lineState(entry.localId), MessageDeliveryState::sending);

    h.relay.server().releaseHeld();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(fileOutbox().contains(sessionId));
    EXPECT_EQ(lineState(entry.localId), MessageDeliveryState::delivered);
    ASSERT_EQ(store.count(sessionId, entry.localId), 1);
    // What the relay stored opens to the text with its meta.
    const json opened =
        openStored(*Harness::Access::sessionCrypto(coordinator(), sessionId), store.messages(sessionId)[0]);
    EXPECT_EQ(opened["content"]["text"], "hello");
    EXPECT_EQ(opened["meta"]["model"], "fast");
}

TEST_F(SyncOutboxTest, AttachmentsAreSealedUploadedAndQueuedAsEventsBeforeTheText) {
    make();
    std::vector<json> grants;
    h.relay.handle("POST", "/v1/sessions/s1/attachments/request-upload", [&](const HttpRequest& request) {
        grants.push_back(json::parse(request.body.toStdString()));
        const std::string ref = "ref-" + std::to_string(grants.size());
        return HttpResponse::json(
            200, QByteArray::fromStdString(json{
                     {"ref", ref},
                     {"uploadUrl", h.relay.url().toString().toStdString() + "/upload/" + ref},
                     {"method", "PUT"}}.dump()));
    });
    std::vector<QByteArray> uploads;
    for (const char* ref : {"/upload/ref-1", "/upload/ref-2"})
        h.relay.handle("PUT", ref, [&](const HttpRequest& request) {
            uploads.push_back(request.body);
            return HttpResponse::json(200, "{}");
        });

    QList<AttachmentPayload> attachments;
    attachments.append(AttachmentPayload{QByteArray(100, 'a'), "a.png", "image/png", 640, 480});
    attachments.append(
        AttachmentPayload{QByteArray(7, 'b'), "b.txt", "text/plain", std::nullopt, std::nullopt});
    runTask(coordinator().send("look", sessionId, std::nullopt, attachments));

    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0], (json{{"filename", "a.png"}, {"size", 140}})); // sealed: nonce and tag added
    EXPECT_EQ(grants[1], (json{{"filename", "b.txt"}, {"size", 47}}));
    ASSERT_EQ(uploads.size(), 2u);
    const SessionCrypto& crypto = *Harness::Access::sessionCrypto(coordinator(), sessionId);
    EXPECT_EQ(crypto.decryptBlob(uploads[0]), QByteArray(100, 'a'));

    const auto entries = queue();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].plaintext, "a.png");
    EXPECT_EQ(entries[1].plaintext, "b.txt");
    EXPECT_EQ(entries[2].plaintext, "look");
    EXPECT_FALSE(entries[0].meta);
    // Only the text has a timeline line.
    ASSERT_EQ(timeline().size(), 1);
    EXPECT_EQ(timeline().front().localId, entries[2].localId);

    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(posts().size(), 1u); // the whole queue in one request
    EXPECT_EQ(postedIds(posts()[0]), localIds(entries));
    const auto& stored = store.messages(sessionId);
    ASSERT_EQ(stored.size(), 3u);
    const std::string opened = openStored(crypto, stored[0]).dump();
    EXPECT_NE(opened.find("\"ref-1\""), std::string::npos) << opened;
    EXPECT_NE(opened.find("100"), std::string::npos) << opened; // the unsealed size
}

TEST_F(SyncOutboxTest, AFailedUploadQueuesNothing) {
    make();
    h.relay.script("POST", "/v1/sessions/s1/attachments/request-upload", {HttpResponse::json(500, "{}")});
    QList<AttachmentPayload> attachments{AttachmentPayload{QByteArray("x"), "x.bin", "", {}, {}}};
    EXPECT_ANY_THROW(runTask(coordinator().send("text", sessionId, std::nullopt, attachments)));
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(timeline().isEmpty());

    CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(runTask(coordinator().send("text", sessionId, std::nullopt, attachments, cancelled.token())),
                 CancelledError);
    EXPECT_TRUE(queue().empty());
}

// --- One batch in flight ---------------------------------------------------------------------------------

TEST_F(SyncOutboxTest, OneBatchIsInFlightPerSessionAndLaterMessagesGoInTheNext) {
    make();
    store.queueFault(Fault::commitThenHold);
    const QString first = send("one");
    ASSERT_TRUE(waitForPosts(1));
    const QString second = send("two");
    const QString third = send("three");
    // Every path that starts a flush while one runs.
    runTask(Outbox::flushPending(coordinator()));
    runTask(Outbox::handleReconnect(coordinator()));
    runTask(coordinator().start());
    idle();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(postedIds(posts()[0]), QStringList{first});
    // The later messages are not in flight, so they can still be cancelled; the first cannot.
    EXPECT_FALSE(runTask(coordinator().cancel(sessionId, first)));
    EXPECT_EQ(lineState(second), MessageDeliveryState::queued);

    const auto exchanges = [&] {
        QList<QByteArray> methods;
        for (const HttpRequest& request : h.relay.requestsTo("/v3/sessions/s1/messages"))
            methods << request.method;
        return methods;
    };
    const qsizetype beforeAnswer = exchanges().size();
    h.relay.server().releaseHeld();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(posts().size(), 2u);
    EXPECT_EQ(postedIds(posts()[1]), (QStringList{second, third}));
    // Between the batches the catch-up brought the server's copies, from the newest page: the timeline was
    // never opened, so there is no cursor to page forward from and the history is not walked from 0.
    EXPECT_EQ(exchanges().mid(beforeAnswer, 2), (QList<QByteArray>{"GET", "POST"}));
    for (const HttpRequest& request : h.relay.requestsTo("/v3/sessions/s1/messages"))
        EXPECT_FALSE(request.target.contains("after_seq=0")) << request.target.toStdString();
    for (const QString& id : {first, second, third}) {
        EXPECT_EQ(store.count(sessionId, id), 1);
        EXPECT_EQ(lineState(id), MessageDeliveryState::delivered);
    }
    EXPECT_TRUE(fileOutbox().empty());
}

TEST_F(SyncOutboxTest, StoppingAbortsTheBatchWithoutCountingAFailure) {
    make();
    runTask(coordinator().start());
    store.queueFault(Fault::hold);
    const QString id = send("one");
    ASSERT_TRUE(waitForPosts(1));
    runTask(coordinator().stop());
    idle();
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue().front().deliveryState, OutboxDeliveryState::queued);
    EXPECT_EQ(queue().front().attempt, 0);
    EXPECT_FALSE(Outbox::retries(coordinator(), sessionId));
    EXPECT_EQ(lineState(id), MessageDeliveryState::queued);
    EXPECT_EQ(clock->pendingSleeps(), 0); // no back-off either

    runTask(coordinator().start());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(store.count(sessionId, id), 1);
    EXPECT_TRUE(queue().empty());
}

TEST_F(SyncOutboxTest, AStopAndStartDuringAFlightNeverRunTwoBatchesOfOneSession) {
    make();
    runTask(coordinator().start());
    store.queueFault(Fault::commitThenHold);
    store.queueFault(Fault::commitThenHold);
    const QString id = send("one");
    ASSERT_TRUE(waitForPosts(1));
    // stop() and start() back to back: the old task has not seen its cancellation when the new one begins.
    coordinator().stop();
    coordinator().start();
    ASSERT_TRUE(waitForPosts(2));
    const QString later = send("two");
    idle();
    EXPECT_EQ(posts().size(), 2u) << "the old task released the new one's lock";
    EXPECT_EQ(queue().front().deliveryState, OutboxDeliveryState::sending); // owned by the new batch
    h.relay.server().releaseHeld();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(store.count(sessionId, id), 1); // the repeat was deduplicated by the relay
    EXPECT_EQ(store.count(sessionId, later), 1);
    EXPECT_TRUE(queue().empty());
}

TEST_F(SyncOutboxTest, ForgettingTheSessionOrTheCoordinatorEndsTheFlight) {
    make();
    store.queueFault(Fault::hold);
    send("one");
    ASSERT_TRUE(waitForPosts(1));
    Outbox::removeSession(coordinator(), sessionId);
    idle();
    EXPECT_FALSE(Outbox::flushing(coordinator(), sessionId));
    EXPECT_FALSE(fileOutbox().contains(sessionId));

    // The session comes back: its flush is not locked out.
    h.refresh();
    store.queueFault(Fault::hold);
    const QString kept = send("two");
    ASSERT_TRUE(waitForPosts(2));
    h.coordinator.reset(); // nothing may resume into the freed coordinator
    idle();
    ASSERT_TRUE(fileOutbox().contains(sessionId));
    EXPECT_EQ(localIds(fileOutbox().at(sessionId)), QStringList{kept});
}

// A wipe of the local data while a batch is on the wire: the batch ends with it, since its answer would
// concern messages and lines that are gone.
TEST_F(SyncOutboxTest, TheAnswerToABatchSentBeforeAWipeChangesNothing) {
    make();
    const auto fetches = [&] {
        return std::ranges::count(h.relay.requestsTo("/v3/sessions/s1/messages"), QByteArray("GET"),
                                  &HttpRequest::method);
    };

    // Stored and answered after the wipe: no catch-up opens the wiped session again.
    store.queueFault(Fault::commitThenHold);
    send("before");
    ASSERT_TRUE(waitForPosts(1));
    coordinator().wipeLocalData();
    h.refresh();
    h.relay.server().releaseHeld();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(fetches(), 0);
    EXPECT_TRUE(timeline().isEmpty());
    EXPECT_FALSE(QFile::exists(h.folder.filePath("Messages/s1.json")));

    // Refused after the wipe: no failure is counted, and a message sent since goes at once, without a
    // back-off.
    store.queueFault(Fault::hold);
    send("lost");
    ASSERT_TRUE(waitForPosts(2));
    coordinator().wipeLocalData();
    h.refresh();
    const QString after = send("after");
    h.relay.server().releaseHeld();
    ASSERT_TRUE(waitForPosts(3));
    EXPECT_EQ(postedIds(posts()[2]), QStringList{after});
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(Outbox::retries(coordinator(), sessionId));
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(lineState(after), MessageDeliveryState::delivered);
    EXPECT_EQ(store.count(sessionId, after), 1);
}

// A wipe ends whatever the delivery of the messages before it was waiting for: a message sent afterwards goes
// at once, without the clock moving, and has every attempt of its own.
TEST_F(SyncOutboxTest, AMessageSentAfterAWipeGoesAtOnceWithEveryAttempt) {
    const QByteArray messagesPath = "/v3/sessions/" + sessionId.toUtf8() + "/messages";
    const auto fetches = [&] {
        return std::ranges::count(h.relay.requestsTo(messagesPath), QByteArray("GET"), &HttpRequest::method);
    };
    const struct {
        const char* name;
        std::function<void()> untilTheWipe; // sends a message and waits for the point the wipe comes at
    } cases[] = {
        {"in the back-off after three failed batches",
         [&] {
             for (int i = 0; i < 3; ++i)
                 store.queueFault(Fault::fail);
             send("before");
             ASSERT_TRUE(waitForPosts(1));
             passBackOff(1s);
             ASSERT_TRUE(waitForPosts(2));
             passBackOff(2s);
             ASSERT_TRUE(waitForPosts(3));
             ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; })); // the 5 s one
         }},
        {"in the catch-up after an answer that left the message unconfirmed",
         [&] {
             store.rewriteReceipts = [](json receipts) {
                 for (json& receipt : receipts)
                     receipt["localId"] = "SOMEONE-ELSE";
                 return receipts;
             };
             h.relay.handle("GET", messagesPath, [](const HttpRequest&) { return HttpResponse::hang(); });
             send("before");
             ASSERT_TRUE(spinUntil([&] { return fetches() == 1; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.relay.server().clearRequests();
        make();
        ASSERT_NO_FATAL_FAILURE(c.untilTheWipe());

        coordinator().wipeLocalData();
        store.rewriteReceipts = nullptr;
        store.serve(sessionId); // its pages are answered again
        h.refresh();
        for (int i = 0; i < 4; ++i)
            store.queueFault(Fault::fail);
        const std::size_t before = posts().size();
        const QString after = send("after");

        ASSERT_TRUE(waitForPosts(before + 1));
        EXPECT_EQ(postedIds(posts()[before]), QStringList{after});
        // Its own back-offs from the first, and the fourth failure marks it failed.
        passBackOff(1s);
        ASSERT_TRUE(waitForPosts(before + 2));
        passBackOff(2s);
        ASSERT_TRUE(waitForPosts(before + 3));
        passBackOff(5s);
        ASSERT_TRUE(waitForPosts(before + 4));
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(posts().size(), before + 4);
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_EQ(queue().front().attempt, 4);
        EXPECT_EQ(Outbox::retries(coordinator(), sessionId), 4);
        EXPECT_EQ(lineState(after), MessageDeliveryState::failed);
    }
}

// --- Failures ----------------------------------------------------------------------------------------------

TEST_F(SyncOutboxTest, FailedBatchesBackOffOneTwoFiveSecondsAndTheFourthMarksTheLinesFailed) {
    make();
    for (int i = 0; i < 4; ++i)
        store.queueFault(Fault::fail);
    const QString first = send("one");
    ASSERT_TRUE(waitForPosts(1));
    ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
    EXPECT_EQ(queue().front().attempt, 1);
    EXPECT_EQ(fileOutbox().at(sessionId).front().attempt, 1);
    // Joins during the first back-off: part of the three remaining batches only.
    const QString late = send("late");
    passBackOff(1s);
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedIds(posts()[1]), (QStringList{first, late}));
    passBackOff(2s);
    ASSERT_TRUE(waitForPosts(3));
    passBackOff(5s);
    ASSERT_TRUE(waitForPosts(4));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(clock->pendingSleeps(), 0);

    const auto entries = queue();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].attempt, 4);
    EXPECT_EQ(entries[1].attempt, 3);
    EXPECT_EQ(Outbox::retries(coordinator(), sessionId), 4);
    EXPECT_EQ(lineState(first), MessageDeliveryState::failed);
    EXPECT_EQ(lineState(late), MessageDeliveryState::failed);

    // The late joiner can be retried although it failed only three batches; one success clears the count.
    runTask(coordinator().retry(sessionId, late));
    ASSERT_TRUE(waitForPosts(5));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(Outbox::retries(coordinator(), sessionId));
    EXPECT_EQ(lineState(first), MessageDeliveryState::delivered);
    EXPECT_EQ(lineState(late), MessageDeliveryState::delivered);
}

TEST_F(SyncOutboxTest, AFlushAfterGivingUpMarksFailedAgainAtOnceAndRetryDoesNothingBeforeThat) {
    make();
    store.queueFault(Fault::fail);
    const QString id = send("one");
    ASSERT_TRUE(waitForPosts(1));
    ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
    runTask(coordinator().retry(sessionId, id)); // one failure: not retryable yet
    EXPECT_EQ(queue().front().attempt, 1);
    clock->advance(1s);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(queue().empty());

    // A session that gave up: a new flush fails once and marks failed without waiting.
    make();
    for (int i = 0; i < 5; ++i)
        store.queueFault(Fault::fail);
    const QString second = send("two");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
        clock->advance(5s);
    }
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(Outbox::retries(coordinator(), sessionId), 4);
    const std::size_t before = posts().size();
    const QString third = send("three");
    ASSERT_TRUE(waitForPosts(before + 1));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(clock->pendingSleeps(), 0);
    EXPECT_EQ(lineState(third), MessageDeliveryState::failed);
    EXPECT_EQ(lineState(second), MessageDeliveryState::failed);

    // A wipe of the local data forgets the count with the queue.
    coordinator().wipeLocalData();
    EXPECT_FALSE(Outbox::retries(coordinator(), sessionId));
}

// --- Receipts ----------------------------------------------------------------------------------------------

TEST_F(SyncOutboxTest, OnlyReceiptsOfTheBatchConfirmItsMessages) {
    // The batch holds a and b; c is queued while it is in flight, and the answer's receipts are rewritten.
    struct Case {
        const char* name;
        std::function<json(json receipts, const QString& c)> rewrite;
        QStringList left; // in the queue after the answer
        bool failedRound; // counted as a failure of the session
    };
    const auto receiptFor = [](const QString& localId) {
        return json{
            {"id", "x"}, {"seq", 99}, {"localId", localId.toStdString()}, {"createdAt", 1}, {"updatedAt", 1}};
    };
    const Case cases[] = {
        {"no receipts confirm the whole batch",
         [](json, const QString&) { return json::array(); },
         {"c"},
         false},
        {"a receipt for a message not in the batch drops nothing",
         [&](json receipts, const QString& c) {
             receipts.push_back(receiptFor(c));
             return receipts;
         },
         {"c"},
         false},
        {"a partial answer leaves the rest queued",
         [](json receipts, const QString&) {
             receipts.erase(receipts.begin() + 1);
             return receipts;
         },
         {"b", "c"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.relay.server().clearRequests();
        make();
        Outbox::setSendDelay(coordinator(), 1ms);
        Outbox::setPreSendDelay(coordinator(), 1ms);
        std::map<QString, QString> ids; // text -> localId
        ids["a"] = send("a");
        ids["b"] = send("b");
        clock->advance(1ms); // the batch is taken: a and b
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
        ids["c"] = send("c");
        bool rewritten = false;
        store.rewriteReceipts = [&](json receipts) {
            if (std::exchange(rewritten, true))
                return receipts;
            return c.rewrite(std::move(receipts), ids["c"]);
        };
        clock->advance(1ms);
        ASSERT_TRUE(waitForPosts(1));
        EXPECT_EQ(postedIds(posts()[0]), (QStringList{ids["a"], ids["b"]}));
        // The answer is applied; the next batch or the back-off waits on the clock.
        ASSERT_TRUE(spinUntil(
            [&] { return clock->pendingSleeps() == 1 && queue().size() == std::size_t(c.left.size()); }));
        QStringList left;
        for (const QString& text : c.left)
            left << ids[text];
        EXPECT_EQ(localIds(queue()), left);
        EXPECT_EQ(localIds(fileOutbox().at(sessionId)), left);
        EXPECT_EQ(lineState(ids["a"]), MessageDeliveryState::delivered);
        EXPECT_NE(lineState(ids["c"]), MessageDeliveryState::delivered);
        EXPECT_EQ(Outbox::retries(coordinator(), sessionId).has_value(), c.failedRound);

        // Everything arrives in the end, each message stored once.
        store.rewriteReceipts = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            clock->advance(1s);
            return !Outbox::flushing(coordinator(), sessionId);
        }));
        EXPECT_TRUE(queue().empty());
        for (const auto& [text, id] : ids) {
            EXPECT_EQ(store.count(sessionId, id), 1) << text.toStdString();
            EXPECT_EQ(lineState(id), MessageDeliveryState::delivered) << text.toStdString();
        }
    }
}

TEST_F(SyncOutboxTest, UnconfirmedMessagesCountAsAFailedRoundUntilTheLimit) {
    make();
    // Every answer names another id in place of the third message, although the relay stored it (an answer
    // without any receipt would confirm the whole batch).
    QString stray;
    store.rewriteReceipts = [&](json receipts) {
        for (json& receipt : receipts)
            if (QString::fromStdString(receipt["localId"].get<std::string>()) == stray)
                receipt["localId"] = "SOMEONE-ELSE";
        return receipts;
    };
    store.queueFault(Fault::commitThenHold);
    const QString a = send("a");
    ASSERT_TRUE(waitForPosts(1));
    const QString b = send("b");
    stray = send("c");
    h.relay.server().releaseHeld();
    // Round 2 sends b and c; only b is confirmed, c is resent after 1 s, 2 s, 5 s and then fails.
    ASSERT_TRUE(waitForPosts(2));
    EXPECT_EQ(postedIds(posts()[1]), (QStringList{b, stray}));
    passBackOff(1s);
    ASSERT_TRUE(waitForPosts(3));
    EXPECT_EQ(postedIds(posts()[2]), QStringList{stray});
    passBackOff(2s);
    ASSERT_TRUE(waitForPosts(4));
    passBackOff(5s);
    ASSERT_TRUE(waitForPosts(5));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(posts().size(), 5u);
    EXPECT_EQ(lineState(a), MessageDeliveryState::delivered);
    EXPECT_EQ(lineState(b), MessageDeliveryState::delivered);
    EXPECT_EQ(lineState(stray), MessageDeliveryState::failed);
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue().front().attempt, 4);
    EXPECT_EQ(store.count(sessionId, stray), 1); // stored once, however often it was sent
}

// --- Cancel, counts and the loaded outbox ------------------------------------------------------------------

TEST_F(SyncOutboxTest, CancelRemovesAQueuedMessageAndItsFirstQueuedLineOnly) {
    make();
    for (int i = 0; i < 4; ++i)
        store.queueFault(Fault::fail);
    const QString failed = send("failed");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
        clock->advance(5s);
    }
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(lineState(failed), MessageDeliveryState::failed);

    store.queueFault(Fault::hold);
    runTask(coordinator().retry(sessionId, failed)); // in flight again
    ASSERT_TRUE(spinUntil([&] { return queue().front().deliveryState == OutboxDeliveryState::sending; }));
    const QString queued = send("queued");
    EXPECT_EQ(coordinator().pendingOutboxCount(sessionId), 2);
    EXPECT_EQ(coordinator().totalPendingOutboxCount(), 2);
    EXPECT_FALSE(runTask(coordinator().cancel(sessionId, failed)));
    EXPECT_FALSE(runTask(coordinator().cancel(sessionId, "unknown")));
    EXPECT_TRUE(runTask(coordinator().cancel(sessionId, queued)));
    EXPECT_FALSE(lineState(queued));
    EXPECT_EQ(localIds(fileOutbox().at(sessionId)), QStringList{failed});
    EXPECT_EQ(coordinator().pendingOutboxCount(sessionId), 1);
}

TEST_F(SyncOutboxTest, CancelOfAFailedMessageKeepsItsFailedLine) {
    make();
    for (int i = 0; i < 4; ++i)
        store.queueFault(Fault::fail);
    const QString id = send("one");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(spinUntil([&] { return clock->pendingSleeps() == 1; }));
        clock->advance(5s);
    }
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(runTask(coordinator().cancel(sessionId, id)));
    EXPECT_EQ(coordinator().pendingOutboxCount(sessionId), 0);
    EXPECT_EQ(lineState(id), MessageDeliveryState::failed);
}

TEST_F(SyncOutboxTest, AnEntryLoadedAsSendingIsQueued) {
    PersistedOutboxMessage entry;
    entry.localId = "AAAAAAAA-0000-0000-0000-000000000001";
    entry.encryptedContent = "Y2lwaGVy";
    entry.plaintext = "saved mid-flight";
    entry.deliveryState = OutboxDeliveryState::sending;
    SyncDiskStore(h.folder.path()).saveOutbox({{sessionId, {entry}}});
    make();
    EXPECT_EQ(queue().front().deliveryState, OutboxDeliveryState::queued);
    EXPECT_TRUE(runTask(coordinator().cancel(sessionId, entry.localId)));
}

TEST_F(SyncOutboxTest, ALoadedOutboxIsSentByTheFlushAtStart) {
    PersistedOutboxMessage entry;
    entry.localId = "AAAAAAAA-0000-0000-0000-000000000002";
    entry.encryptedContent = "Y2lwaGVy";
    entry.plaintext = "from last time";
    SyncDiskStore(h.folder.path()).saveOutbox({{sessionId, {entry}}, {"empty", {}}});
    make();
    runTask(coordinator().start());
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(store.count(sessionId, entry.localId), 1);
    EXPECT_FALSE(fileOutbox().contains(sessionId));
}

TEST_F(SyncOutboxTest, AnOutboxThatCannotBeWrittenIsLoggedAsAWarning) {
    make();
    store.queueFault(Fault::hold);
    // A folder in the file's place makes the atomic replace fail, also for root.
    ASSERT_TRUE(QDir(h.folder.path()).mkpath("Outbox.json/blocked"));
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (type == QtWarningMsg && QByteArray(context.category) == "dev.vantor.kivokit.sync")
                warnings << message;
        });
    runTask(coordinator().send("one", sessionId));
    qInstallMessageHandler(previous);
    EXPECT_FALSE(warnings.filter("outbox could not be saved").isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(coordinator().pendingOutboxCount(sessionId), 1); // still queued in memory
}

} // namespace
