// Composer modes: the document sent for a mode change, the merge after a version mismatch, and what is done
// with documents that cannot be opened.

#include "SyncTestSupport.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace KivoKit;
using namespace SyncTest;
using Access = SyncCoordinatorTestAccess;
using VantorTest::FakeSyncTransport;
using VantorTest::runTask;
using Update = RealtimeMetadataUpdate;

namespace {

QString sealText(const DataKey& key, const std::string& text) {
    return base64(DataKeySessionEncryptor(key.key).encrypt(QByteArray::fromStdString(text)));
}

const SessionAgentModes noChange{};

SessionAgentModes modes(std::optional<QString> permission, std::optional<QString> model,
                        std::optional<QString> effort) {
    return {std::move(permission), std::move(model), std::move(effort)};
}

class SyncComposer : public ::testing::Test {
protected:
    void SetUp() override { h.make(); }

    SyncCoordinator& coordinator() { return *h.coordinator; }
    FakeSyncTransport& transport() { return *h.transport; }
    const Session& record() const { return Access::sessionRecords(*h.coordinator).at("s1"); }
    const std::vector<FakeSyncTransport::MetadataUpdateCall>& updates() const {
        return h.transport->metadataUpdates();
    }

    // Session "s1" at metadata version 5 holding exactly this sealed text.
    void holdSealed(std::optional<QString> sealed) {
        Session session = keyedSession("s1", key);
        session.metadata = std::move(sealed);
        session.metadataVersion = 5;
        Access::applySessions(coordinator(), {session});
    }
    void hold(const std::string& metadataText) { holdSealed(sealText(key, metadataText)); }

    // The text of the document that the n-th update carried.
    std::string sent(std::size_t n) const {
        const auto sealed = SessionCrypto::decodeBase64(updates().at(n).encryptedMetadata);
        return DataKeySessionEncryptor(key.key).decrypt(*sealed).toStdString();
    }

    // Answers the coming updates in turn; past the end, the server takes what it was sent.
    void answerWith(std::vector<Update> answers) {
        auto next = std::make_shared<std::size_t>(0);
        transport().metadataAnswer = [answers = std::move(answers), next](const auto& call) {
            const std::size_t index = (*next)++;
            return index < answers.size() ? answers[index]
                                          : Update::success(call.expectedVersion + 1, call.encryptedMetadata);
        };
    }

    QString setModes(const SessionAgentModes& wanted) {
        try {
            runTask(coordinator().setComposerModes("s1", wanted));
            return "ok";
        } catch (const SyncError& error) {
            return error.description();
        }
    }

    Harness h;
    DataKey key{h.account};
};

TEST_F(SyncComposer, ASuccessIsAppliedToTheSessionAtOnce) {
    const std::string original = R"({"machineId":"m1","permissionMode":"default","summary":{"text":"Hi"}})";
    hold(original);
    const QString stored = sealText(key, R"({"machineId":"m1","permissionMode":"plan","modelMode":"opus"})");
    answerWith({Update::success(6, stored)});
    const std::int64_t before = QDateTime::currentMSecsSinceEpoch();

    // No requested value: the document goes back unchanged, against the record's version.
    EXPECT_EQ(setModes(noChange), "ok");
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_EQ(updates()[0].sessionId, "s1");
    EXPECT_EQ(updates()[0].expectedVersion, 5);
    EXPECT_EQ(sent(0), original);

    EXPECT_EQ(record().metadata, stored);
    EXPECT_EQ(record().metadataVersion, 6);
    EXPECT_GE(record().updatedAt, before);
    EXPECT_EQ(Access::sessionMetadata(coordinator()).at("s1").modelMode, "opus");
    ASSERT_EQ(coordinator().currentSnapshot().sessions.size(), 1);
    EXPECT_EQ(coordinator().currentSnapshot().sessions[0].permissionMode, "plan");
    EXPECT_EQ(coordinator().currentSnapshot().sessions[0].modelMode, "opus");
}

TEST_F(SyncComposer, EveryOtherMemberPassesThroughAsWritten) {
    // Numbers in forms a decoded value would rewrite, escapes, nesting, a null listed field, an unknown key.
    hold(R"({"big":18446744073709551615,"ratio":1.0,"tiny":1E-7,"nested":{"deep":[1.50,{"k":null}]},)"
         R"("name":"A\u00e9\"","effortLevel":"low","host":null,"modelMode":"m"})");
    answerWith({});
    EXPECT_EQ(setModes(modes({}, {}, "high")), "ok");
    EXPECT_EQ(sent(0),
              R"({"big":18446744073709551615,"ratio":1.0,"tiny":1E-7,"nested":{"deep":[1.50,{"k":null}]},)"
              R"("name":"A\u00e9\"","effortLevel":"high","host":null,"modelMode":"m"})");

    // A mode the document does not hold yet is added; the next change starts from the stored answer.
    EXPECT_EQ(setModes(modes("plan", {}, {})), "ok");
    EXPECT_EQ(updates()[1].expectedVersion, 6);
    EXPECT_EQ(sent(1),
              R"({"big":18446744073709551615,"ratio":1.0,"tiny":1E-7,"nested":{"deep":[1.50,{"k":null}]},)"
              R"("name":"A\u00e9\"","effortLevel":"high","host":null,"modelMode":"m",)"
              R"("permissionMode":"plan"})");

    // White space between members and a session without any metadata.
    hold("{ \"modelMode\" : \"m\" ,\n \"x\" : [ 1 , 2 ] }");
    EXPECT_EQ(setModes(modes({}, "opus", {})), "ok");
    EXPECT_EQ(sent(2), R"({"modelMode":"opus","x":[ 1 , 2 ]})");
    holdSealed(std::nullopt);
    EXPECT_EQ(setModes(modes("plan", {}, {})), "ok");
    EXPECT_EQ(sent(3), R"({"permissionMode":"plan"})");
}

TEST_F(SyncComposer, MemberKeysKeepTheirEscapesAcrossAMismatch) {
    // Mode members are found by what their keys say, however spelled; every key goes back as written, in
    // the session's own document and in the server's newer one alike.
    hold(R"({"caf\u00e9":1,"permission\u004dode":"default","a\/b":true})");
    const std::string server =
        R"({"caf\u00e9":2,"model\u004Dode":"haiku","\ud83d\ude00":"x","permissionMode":"default"})";
    answerWith({Update::versionMismatch(9, sealText(key, server))});

    EXPECT_EQ(setModes(modes("plan", "opus", {})), "ok");
    ASSERT_EQ(updates().size(), 2u);
    EXPECT_EQ(sent(0), R"({"caf\u00e9":1,"permission\u004dode":"plan","a\/b":true,"modelMode":"opus"})");
    EXPECT_EQ(sent(1),
              R"({"caf\u00e9":2,"model\u004Dode":"opus","\ud83d\ude00":"x","permissionMode":"plan"})");
}

TEST_F(SyncComposer, AMismatchRetriesOnlyTheChangesTheServerStillLacks) {
    hold(R"({"permissionMode":"default","modelMode":"sonnet"})");
    // Another writer set the same permission mode, another model, and a key of its own.
    const std::string server =
        R"({"permissionMode":"plan","modelMode":"haiku","effortLevel":"max","extra":18446744073709551615})";
    answerWith({Update::versionMismatch(9, sealText(key, server))});

    EXPECT_EQ(setModes(modes("plan", "opus", {})), "ok");
    ASSERT_EQ(updates().size(), 2u);
    EXPECT_EQ(sent(0), R"({"permissionMode":"plan","modelMode":"opus"})");
    EXPECT_EQ(updates()[1].expectedVersion, 9);
    EXPECT_EQ(
        sent(1),
        R"({"permissionMode":"plan","modelMode":"opus","effortLevel":"max","extra":18446744073709551615})");
    EXPECT_EQ(record().metadataVersion, 10);
}

TEST_F(SyncComposer, AtMostThreeRequests) {
    const QString lacking = sealText(key, R"({"permissionMode":"default"})");
    const QString holding = sealText(key, R"({"permissionMode":"plan","other":1})");
    struct Case {
        const char* name;
        std::vector<Update> answers;
        QString outcome;
        std::size_t requests;
        std::int64_t versionAfter;
    };
    const std::vector<Case> cases = {
        {"refused", {Update::error()}, "Session is unavailable", 1, 5},
        {"server already holds it", {Update::versionMismatch(9, holding)}, "ok", 1, 5},
        {"two mismatches, then success",
         {Update::versionMismatch(9, lacking), Update::versionMismatch(12, lacking)},
         "ok",
         3,
         13},
        {"three mismatches",
         {Update::versionMismatch(9, lacking), Update::versionMismatch(12, lacking),
          Update::versionMismatch(15, lacking)},
         "Session is unavailable",
         3,
         5},
        {"second mismatch already holds it",
         {Update::versionMismatch(9, lacking), Update::versionMismatch(12, holding)},
         "ok",
         2,
         5},
    };
    for (const Case& c : cases) {
        hold(R"({"permissionMode":"default"})");
        const std::size_t first = updates().size();
        answerWith(c.answers);
        EXPECT_EQ(setModes(modes("plan", {}, {})), c.outcome) << c.name;
        ASSERT_EQ(updates().size() - first, c.requests) << c.name;
        // Each retry goes against the version of the mismatch before it.
        for (std::size_t i = 1; i < c.requests; ++i)
            EXPECT_EQ(updates()[first + i].expectedVersion, c.answers[i - 1].version()) << c.name;
        EXPECT_EQ(record().metadataVersion, c.versionAfter) << c.name;
    }
}

TEST_F(SyncComposer, ADocumentThatDoesNotOpenIsNeverOverwritten) {
    const DataKey otherKey(h.account);
    const std::vector<std::pair<const char*, QString>> unreadable = {
        {"not Base64", "%%%"},
        {"sealed with another key", otherKey.seal(json{{"permissionMode", "default"}})},
        {"not JSON", sealText(key, "permissionMode=default")},
        {"an array", sealText(key, R"([{"permissionMode":"default"}])")},
        {"a listed field of the wrong type", sealText(key, R"({"permissionMode":5,"keep":true})")},
    };
    for (const auto& [name, sealed] : unreadable) {
        // The session's own document.
        holdSealed(sealed);
        std::size_t first = updates().size();
        answerWith({});
        EXPECT_EQ(setModes(modes("plan", {}, {})), "Session is unavailable") << name;
        EXPECT_EQ(updates().size(), first) << name;
        EXPECT_EQ(record().metadata, sealed) << name;

        // The server's newer document in a mismatch answer: nothing more is sent.
        hold(R"({"permissionMode":"default"})");
        const Session before = record();
        first = updates().size();
        answerWith({Update::versionMismatch(9, sealed)});
        EXPECT_EQ(setModes(modes("plan", {}, {})), "Session is unavailable") << name;
        EXPECT_EQ(updates().size() - first, 1u) << name;
        EXPECT_EQ(record(), before) << name;
    }
}

TEST_F(SyncComposer, AnAnswerForAGoneOrUnreadableSessionChangesOnlyWhatItCan) {
    hold(R"({"permissionMode":"default"})");
    // The session is deleted while its update is in flight.
    transport().metadataAnswer = [this](const FakeSyncTransport::MetadataUpdateCall& call) {
        runTask(Access::handle(coordinator(), RealtimeEvent::DeleteSession{
                                                  RealtimeUpdateEnvelope("u1", 1, 1700000000000), "s1"}));
        return Update::success(6, call.encryptedMetadata);
    };
    EXPECT_EQ(setModes(modes("plan", {}, {})), "ok");
    EXPECT_FALSE(Access::sessionRecords(coordinator()).contains("s1"));
    EXPECT_FALSE(Access::sessionMetadata(coordinator()).contains("s1"));

    // A stored answer that does not open: the record still takes it, the opened document is dropped.
    hold(R"({"permissionMode":"default"})");
    answerWith({Update::success(6, "%%%")});
    EXPECT_EQ(setModes(modes("plan", {}, {})), "ok");
    EXPECT_EQ(record().metadata, "%%%");
    EXPECT_EQ(record().metadataVersion, 6);
    EXPECT_FALSE(Access::sessionMetadata(coordinator()).contains("s1"));

    // Without the session's record nothing is sent.
    const std::size_t sentBefore = updates().size();
    EXPECT_THROW(runTask(coordinator().setComposerModes("ghost", modes("plan", {}, {}))), SyncError);
    EXPECT_EQ(updates().size(), sentBefore);

    // The coordinator goes away while the update is in flight: the call ends without touching it.
    hold(R"({"permissionMode":"default"})");
    transport().metadataAnswer = [this](const FakeSyncTransport::MetadataUpdateCall& call) {
        h.coordinator.reset();
        return Update::success(call.expectedVersion + 1, call.encryptedMetadata);
    };
    EXPECT_THROW(runTask(coordinator().setComposerModes("s1", modes("plan", {}, {}))), CancelledError);
}

} // namespace
