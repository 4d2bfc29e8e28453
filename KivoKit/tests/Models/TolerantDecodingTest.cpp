/*
 * Checks list decoding that survives bad elements: a broken record is dropped and reported by its
 * index while the good ones stay, but a body that cannot be read as a whole still throws. Pages
 * can be read in two ways. decode takes bytes and a logger and refuses paging members of the wrong
 * type, while fromJson takes a parsed document, logs nothing and puts up with them. The helpers
 * write the JSON text by hand, and CapturingLogger keeps the log lines for comparison.
 */
#include "KivoKit/Models/Pages.h"
#include "KivoKit/Models/RecordDecoder.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace KivoKit;

namespace {

// Writes just the members a session must have. id goes in without escaping, so it must not contain
// quotes or backslashes.
std::string sessionJson(const char* id, int seq = 1) {
    return std::string(R"({"id":")") + id + R"(","seq":)" + std::to_string(seq) +
           R"(,"createdAt":1,"updatedAt":2,"active":true,"activeAt":3,"metadataVersion":0,"agentStateVersion":0})";
}

// Follows the same rule for id. The content only has to decode as an envelope; it is not opened in
// these tests.
std::string messageJson(const char* id, int seq) {
    return std::string(R"({"id":")") + id + R"(","seq":)" + std::to_string(seq) +
           R"(,"content":{"t":"encrypted","c":"AA=="},"createdAt":1,"updatedAt":2})";
}

// The lambda captures this, so the object must stay where it was built and outlive the use of its
// logger. A copy's logger would still write into the lines of the first object.
struct CapturingLogger {
    QStringList lines;
    KivoAPILogger logger{[this](const QString& line) {
        lines.push_back(line);
    }};
};

QByteArray bytes(const std::string& text) {
    return QByteArray::fromStdString(text);
}

} // namespace

TEST(RecordDecoder, DecodeArrayDropsBadElementsAndReportsTheirIndex) {
    // Elements 0 and 2 are complete. Element 1 lacks required members, and 3 and 4 are JSON
    // scalars where an object is needed.
    const QList<QByteArray> blobs = {QByteArray::fromStdString(sessionJson("a")), "{\"id\":\"b\"}",
                                     QByteArray::fromStdString(sessionJson("c")), "5", "\"text\""};
    std::vector<std::int64_t> failed;
    auto sessions = RecordDecoder::decodeArray<Session>(
        blobs, [&](std::int64_t index, const DecodingError&) { failed.push_back(index); });
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].id, "a");
    EXPECT_EQ(sessions[1].id, "c");
    // Indexes count positions in the input, dropped elements included, so they run up to 4
    // although only two sessions are left.
    EXPECT_EQ(failed, (std::vector<std::int64_t>{1, 3, 4}));

    // Without a handler the same list gives the same result, silently.
    EXPECT_EQ(RecordDecoder::decodeArray<Session>(blobs), sessions);
}

TEST(RecordDecoder, DecodeSkippingInvalidKeepsOrderAndCountsDroppedElements) {
    // The 5 stands between two good sessions: it is reported as index 1, and b moves up to that
    // place in the result.
    const auto body =
        bytes(std::string(R"({"sessions":[)") + sessionJson("a") + ",5," + sessionJson("b") + "]}");
    std::vector<std::int64_t> failed;
    auto sessions = RecordDecoder::decodeSkippingInvalid<Session>(
        body, "sessions", [&](std::int64_t index, const DecodingError&) { failed.push_back(index); });
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].id, "a");
    EXPECT_EQ(sessions[1].id, "b");
    EXPECT_EQ(failed, std::vector<std::int64_t>{1});

    failed.clear();
    // An empty array is a valid body that gives no sessions and no report, whereas a missing
    // member throws.
    EXPECT_TRUE(RecordDecoder::decodeSkippingInvalid<Session>(
                    "{\"sessions\":[]}", "sessions",
                    [&](std::int64_t i, const DecodingError&) { failed.push_back(i); })
                    .empty());
    EXPECT_TRUE(failed.empty());
}

TEST(RecordDecoder, WholeBodyFailures) {
    struct Case {
        const char* body;
        DecodingError::Kind kind;
        const char* description; // nullptr: the parser's own wording
    };
    // Text that does not parse, or is a bare scalar, is invalidJSON. A document without the member
    // is keyNotFound, and that includes a top-level array. A member that is present but not an
    // array, null included, is typeMismatch. 1e999 exceeds a double's range of about 1.8e308, so
    // this one number fails the whole body and not just its own element.
    const Case cases[] = {
        {"[1,2]", DecodingError::Kind::keyNotFound, "Missing sessions"},
        {"{\"other\":[]}", DecodingError::Kind::keyNotFound, "Missing sessions"},
        {"{\"sessions\":{}}", DecodingError::Kind::typeMismatch, "sessions is not an array"},
        {"{\"sessions\":5}", DecodingError::Kind::typeMismatch, "sessions is not an array"},
        {"{\"sessions\":null}", DecodingError::Kind::typeMismatch, "sessions is not an array"},
        {"{\"sessions\":[", DecodingError::Kind::invalidJSON, nullptr},
        {"not json", DecodingError::Kind::invalidJSON, nullptr},
        {"", DecodingError::Kind::invalidJSON, nullptr},
        {"{\"sessions\":[1e999]}", DecodingError::Kind::invalidJSON, nullptr}, // beyond a double
        {"42", DecodingError::Kind::invalidJSON, nullptr}, // a bare scalar is not a document
        {"\"sessions\"", DecodingError::Kind::invalidJSON, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            RecordDecoder::decodeSkippingInvalid<Session>(QByteArray(c.body), "sessions");
            // Stops a body that wrongly decodes from passing, since the checks below run only
            // after a throw.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind, c.kind);
            if (c.description) {
                EXPECT_EQ(error.description, c.description);
            }
        }
    }
}

TEST(RecordDecoder, DeepNestingIsRefusedNotOverflowed) {
    // 100000 levels must end in a DecodingError and 500 must parse. The limit lies somewhere
    // between the two, and the test does not pin it down.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(Json::parseDocument(bytes(deep)), DecodingError);
    const std::string fine = std::string(500, '[') + std::string(500, ']');
    EXPECT_NO_THROW(Json::parseDocument(bytes(fine)));
}

TEST(SessionPage, TolerantDecodeLogsTheSkippedElementWithItsIndex) {
    CapturingLogger log;
    const auto body = bytes(std::string(R"({"sessions":[)") + sessionJson("a") + ",5," + sessionJson("b") +
                            R"(],"nextCursor":"cur-2"})");
    const SessionPage page = SessionPage::decode(body, log.logger);
    ASSERT_EQ(page.sessions.size(), 2u);
    EXPECT_EQ(page.sessions[0].id, "a");
    EXPECT_EQ(page.sessions[1].id, "b");
    EXPECT_EQ(page.nextCursor, QString("cur-2"));
    // The body has no hasNext, so it stays unset instead of becoming false.
    EXPECT_FALSE(page.hasNext.has_value());
    ASSERT_EQ(log.lines.size(), 1);
    // No path follows typeMismatch because the element as a whole has the wrong type. When a
    // member inside it is at fault, the line says where, such as "at seq" in the message test
    // below.
    EXPECT_EQ(log.lines[0], "KivoAPI skipped sessions[1]: typeMismatch: Expected to decode an object but "
                            "found a number instead.");
}

TEST(SessionPage, PagingMemberOfWrongTypeFailsTolerantFormOnly) {
    const auto body =
        bytes(std::string(R"({"sessions":[)") + sessionJson("a") + R"(],"nextCursor":7,"hasNext":"y"})");
    // One body, two outcomes: decode throws over the wrongly typed paging members, while fromJson
    // below treats both as absent and keeps the session.
    EXPECT_THROW(SessionPage::decode(body, KivoAPILogger::disabled()), DecodingError);

    const SessionPage lenient = SessionPage::fromJson(Json::parseDocument(body));
    ASSERT_EQ(lenient.sessions.size(), 1u);
    EXPECT_FALSE(lenient.nextCursor.has_value());
    EXPECT_FALSE(lenient.hasNext.has_value());

    // The record form also drops bad elements, silently, but refuses a missing or non-list member.
    const auto mixed =
        bytes(std::string(R"({"sessions":[1,)") + sessionJson("z") + R"(,{"id":2}],"hasNext":true})");
    // The 1 is not an object, and the last element has a number for its id and lacks the other
    // members, so only z is left.
    const SessionPage recordForm = SessionPage::fromJson(Json::parseDocument(mixed));
    ASSERT_EQ(recordForm.sessions.size(), 1u);
    EXPECT_EQ(recordForm.hasNext, true);
    EXPECT_THROW(SessionPage::fromJson(Json::parseDocument("{}")), DecodingError);
    EXPECT_THROW(SessionPage::fromJson(Json::parseDocument("{\"sessions\":{}}")), DecodingError);
    EXPECT_THROW(SessionPage::fromJson(Json::parseDocument("[]")), DecodingError);
}

TEST(MessagePage, SortsStablyAndDerivesCursors) {
    // messagesHasMore, before and after are the values expected from the page; hasMore is the raw
    // text that goes into the body.
    struct Case {
        std::vector<std::pair<const char*, int>> messages; // id, seq in reply order
        const char* hasMore;                               // JSON text or nullptr for a missing member
        std::vector<const char*> expectedOrder;
        std::optional<bool> messagesHasMore;
        std::optional<std::int64_t> before, after;
    };
    // Messages are sorted by seq, and the lowest and highest become the cursors when hasMore is
    // true: 10, 12, 11 gives before 10 and after 12. Equal numbers keep their reply order, so a4
    // b2 c4 d2 becomes b, d, a, c. A missing or null hasMore counts as false and gives no cursors.
    // An empty page with hasMore true keeps the flag but has no seq to take a cursor from.
    const Case cases[] = {
        {{{"x", 7}, {"y", 3}, {"z", 5}}, nullptr, {"y", "z", "x"}, false, {}, {}},
        {{{"a", 10}, {"b", 12}, {"c", 11}}, "true", {"a", "c", "b"}, true, 10, 12},
        {{{"a", 4}, {"b", 2}, {"c", 4}, {"d", 2}}, "true", {"b", "d", "a", "c"}, true, 2, 4},
        {{}, "true", {}, true, {}, {}},
        {{{"a", 1}}, "false", {"a"}, false, {}, {}},
        {{{"a", 1}}, "null", {"a"}, false, {}, {}},
    };
    for (const auto& c : cases) {
        std::string body = R"({"messages":[)";
        for (std::size_t i = 0; i < c.messages.size(); ++i)
            body += (i ? "," : "") + messageJson(c.messages[i].first, c.messages[i].second);
        body += "]";
        // nullptr leaves the member out altogether, which is a different case from the text
        // "null".
        if (c.hasMore)
            body += std::string(R"(,"hasMore":)") + c.hasMore;
        body += "}";
        SCOPED_TRACE(body);
        const MessagePage page = MessagePage::decode(bytes(body), KivoAPILogger::disabled());
        std::vector<std::string> order;
        for (const auto& m : page.messages())
            order.push_back(m.id.toStdString());
        EXPECT_EQ(order, std::vector<std::string>(c.expectedOrder.begin(), c.expectedOrder.end()));
        EXPECT_EQ(page.messagesHasMore(), c.messagesHasMore);
        EXPECT_EQ(page.hasMore(), c.messagesHasMore.value_or(false));
        EXPECT_EQ(page.nextBeforeSeq(), c.before);
        EXPECT_EQ(page.nextAfterSeq(), c.after);
    }
}

TEST(MessagePage, TolerantDecodeLogsAndRecordFormIsLenient) {
    CapturingLogger log;
    // b also lacks its content and dates, yet the expected log line names seq: decoding stops at
    // the first member that fails.
    const auto body = bytes(R"({"messages":[)" + messageJson("a", 2) + R"(,{"id":"b","seq":"1"},)" +
                            messageJson("c", 1) + R"(],"hasMore":true})");
    const MessagePage page = MessagePage::decode(body, log.logger);
    ASSERT_EQ(page.messages().size(), 2u);
    // c has seq 1 and a has seq 2, so c comes first. The index in the log line is the place in the
    // reply, not in the sorted page.
    EXPECT_EQ(page.messages()[0].id, "c");
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_EQ(log.lines[0],
              "KivoAPI skipped messages[1]: typeMismatch at seq: Expected to decode a 64-bit integer but "
              "found a string instead.");

    // A hasMore of the wrong type makes decode throw even when there are no messages to lose.
    EXPECT_THROW(MessagePage::decode(R"({"messages":[],"hasMore":"yes"})", log.logger), DecodingError);
    const MessagePage lenient =
        MessagePage::fromJson(Json::parseDocument(R"({"messages":[],"hasMore":"yes"})"));
    // The record form takes the wrongly typed hasMore as false, whereas SessionPage leaves a
    // wrongly typed hasNext unset.
    EXPECT_EQ(lenient.messagesHasMore(), false);
}
