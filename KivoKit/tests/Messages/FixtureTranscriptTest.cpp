// Replays the transcripts under fixtures/: each file holds options, raw messages and the chat items they must
// give, and optionally single decrypted messages with their items (or "throws" for bytes that are not JSON).

#include "ChatItemJson.h"

#include "KivoKit/Messages/MessageNormalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using namespace KivoKit;
using nlohmann::json;

namespace {

// Without the environment variable the path is relative to the working directory, so the tests
// then have to be started from the source root.
std::filesystem::path fixtureDir() {
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "KivoKit" / "tests" / "Messages" / "fixtures";
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    std::error_code error;
    // Passing the error code makes a missing directory an empty range instead of an exception.
    // That matters because the list is also needed while the parameterized tests are being
    // registered, where a throw would not be reported as a test failure.
    for (const auto& entry : std::filesystem::directory_iterator(fixtureDir(), error))
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().stem().string());
    // Directory iteration has no specified order, so sorting keeps the test order the same on
    // every machine.
    std::sort(names.begin(), names.end());
    return names;
}

// A missing or malformed fixture makes json::parse throw, which fails the test that asked for it.
json load(const std::string& name) {
    std::ifstream in(fixtureDir() / (name + ".json"));
    return json::parse(in);
}

// Item-by-item comparison so a failure names the first differing item.
void expectItems(const std::vector<ChatItem>& actual, const std::vector<ChatItem>& expected,
                 const std::string& what) {
    // The loop stops at the shorter list, so neither index runs past its end. Surplus or lacking
    // items are caught by the size check after it, which prints the whole actual list.
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        EXPECT_EQ(actual[i], expected[i]) << what << ", item " << i;
    EXPECT_EQ(actual.size(), expected.size())
        << what << ": got " << KivoKitTest::chatItemsToJson(actual).dump(2);
}

class FixtureTranscriptTest : public testing::TestWithParam<std::string> {};

TEST_P(FixtureTranscriptTest, GivesTheExpectedChatItems) {
    const json fixture = load(GetParam());
    const auto options = KivoKitTest::optionsFromJson(fixture.at("options"));
    const auto messages = KivoKitTest::messagesFromJson(fixture.at("messages"));
    const auto expected = KivoKitTest::chatItemsFromJson(fixture.at("expected"));
    expectItems(MessageNormalizer::normalize(messages, options), expected, "as stored");

    // The timeline is ordered by (seq, createdAt) whatever order the messages arrive in.
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    for (const auto& message : messages)
        keys.emplace(message.seq, message.createdAt);
    // Messages with equal seq and createdAt keep their input order, so reversing them would
    // rightly change the result. Three messages with two distinct keys, for example, skip this
    // second pass.
    if (keys.size() == messages.size()) {
        auto reversed = messages;
        std::reverse(reversed.begin(), reversed.end());
        expectItems(MessageNormalizer::normalize(reversed, options), expected, "reversed");
    }
}

void checkDecryptedMessages(const json& fixture, const std::string& name) {
    const auto options = KivoKitTest::optionsFromJson(fixture.at("options"));
    for (const auto& entry : fixture.at("decrypted")) {
        const std::string data = entry.at("data").get<std::string>();
        const QByteArrayView bytes(data.data(), qsizetype(data.size()));
        const std::string id = entry.at("id").get<std::string>();
        const auto localId =
            entry.contains("localId") ? std::optional(entry.at("localId").get<std::string>()) : std::nullopt;
        const auto seq = entry.at("seq").get<std::int64_t>();
        const auto createdAt = entry.at("createdAt").get<std::int64_t>();
        // An entry marked as throwing needs no "expected" list, since the loop moves on before
        // reading it. The flag defaults to false.
        if (entry.value("throws", false)) {
            EXPECT_THROW(MessageNormalizer::normalize(bytes, id, seq, localId, createdAt, options),
                         nlohmann::json::exception)
                << name << " " << id;
            continue;
        }
        expectItems(MessageNormalizer::normalize(bytes, id, seq, localId, createdAt, options),
                    KivoKitTest::chatItemsFromJson(entry.at("expected")), name + " " + id);
    }
}

// The file stem becomes the test name suffix. GoogleTest accepts letters, digits and underscores
// there, so a fixture file named with a dash or a space would break registration.
INSTANTIATE_TEST_SUITE_P(Transcripts, FixtureTranscriptTest, testing::ValuesIn(fixtureNames()),
                         [](const testing::TestParamInfo<std::string>& param) { return param.param; });

// Guards against a missing source path silently running no fixtures at all.
TEST(FixtureTranscriptFilesTest, EveryDialectHasATranscript) {
    const auto names = fixtureNames();
    for (const char* name : {"claude_code", "session_envelopes", "codex", "acp", "legacy_and_receipts"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST(FixtureTranscriptFilesTest, DecryptedMessagesGiveTheirItemsOrTheDecoderError) {
    // Counts the fixtures with a "decrypted" section, so the test fails if none has one instead of
    // passing without having checked anything.
    int checked = 0;
    for (const std::string& name : fixtureNames()) {
        const json fixture = load(name);
        if (fixture.contains("decrypted")) {
            checkDecryptedMessages(fixture, name);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

} // namespace
