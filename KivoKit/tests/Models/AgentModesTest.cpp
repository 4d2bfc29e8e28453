/*
 * Pins the ordering of CLI versions, the catalog of permission modes, models and efforts, and the
 * JSON form of the message and session records that carry those choices. The version order matters
 * beyond its own test, because the catalog offers the auto mode from a certain CLI version on. The
 * mode keys form a second link: the tables and the message enumeration must hold the same texts.
 * The last tests decode and encode the records and apply a set of modes to session metadata.
 */
#include "KivoKit/Models/AgentModes.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace KivoKit;
using nlohmann::json;

namespace {
// Takes the keys in table order, so the comparisons below also fix the order of the rows, but not
// their names or descriptions.
QStringList keys(const AgentModeTable& table) {
    QStringList result;
    for (const auto& row : table)
        result.push_back(row.key);
    return result;
}
// Folds a difference to -1, 0 or 1, because a comparison may return a larger number.
int sign(std::int64_t v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}
} // namespace

TEST(CompareVersions, Precedence) {
    struct Case {
        const char* left;
        const char* right;
        std::int64_t expected; // exact where the core numbers decide, else the sign
    };
    // Missing core numbers count as zero, so "1.2" equals "1.2.0". A pre-release ranks below its
    // release, and its numeric parts compare as numbers: beta.2 is below beta.11, and rc.01 equals
    // rc.1. Anything after "+" is ignored. For 1.5.0 against 1.2.0 the result is the difference of
    // the first unequal numbers, 5 - 2 = 3.
    const Case cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.2", "1.2.0", 0},
        {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0", "1.0.0-alpha", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.01", "1.0.0-rc.1", 0},
        {"1.0.0+a", "1.0.0+b", 0},
        {"1.0.0-rc.1+build.5", "1.0.0-rc.1", 0},
        {"2.0.0", "1.9.9", 1},
        {"1.5.0", "1.2.0", 3},
        {"1.2.1-beta.2", "1.2.1-beta.2", 0},
        {"1.0.0-rc-1", "1.0.0-rc-2", -1}, // a pre-release may hold "-"
        {"", "", 0},
        {"abc", "0.0.0", 0},                // nothing numeric: all zeros
        {"1.x.3", "1.3", 0},                // non-numeric core pieces vanish without shifting the rest
        {"99999999999999999999.1", "1", 0}, // too large for int64: dropped like any non-number
    };
    for (const auto& c : cases) {
        const std::int64_t result = compareVersions(c.left, c.right);
        // A row with -1, 0 or 1 checks the sign alone; another number, such as 3, must be met
        // exactly.
        if (c.expected == 0 || c.expected == 1 || c.expected == -1) {
            EXPECT_EQ(sign(result), c.expected) << c.left << " vs " << c.right;
        } else {
            EXPECT_EQ(result, c.expected) << c.left << " vs " << c.right;
        }
    }
    EXPECT_EQ(compareVersions("1.5.0", "1.2.0"), 3);
    // Swapping the two sides negates the result.
    EXPECT_EQ(compareVersions("1.2.0", "1.5.0"), -3);
}

TEST(AgentModeCatalog, SupportsAutoGate) {
    // An absent version counts as supported. Otherwise the text must fit the version pattern and
    // reach 1.2.1-beta.2: beta.10 passes because 10 is above 2, beta.1 and alpha do not. "v1.2.5"
    // and "1.2.5-" are high enough but fail the pattern. In the last two rows the non-ASCII digits
    // add nothing to the number: the leading 2 is enough by itself, while 1.2 without its last
    // part stays below the gate.
    const std::pair<std::optional<QString>, bool> cases[] = {
        {std::nullopt, true},
        {QString("1.2.1-beta.2"), true},
        {QString("1.2.1-beta.10"), true},
        {QString("1.2.1-rc.1"), true},
        {QString("1.2.1"), true},
        {QString("1.2.1+build.7"), true},
        {QString("1.2.5"), true},
        {QString("10.0.0"), true},
        {QString("1.2.1-beta.1"), false},
        {QString("1.2.1-alpha"), false},
        {QString("1.2.0"), false},
        {QString("1.2"), false},
        {QString("v1.2.5"), false},
        {QString("1.2.5\n"), false},
        {QString(" 1.2.5"), false},
        {QString("1.2.5-"), false},
        {QString("1.2.5+"), false},
        {QString(""), false},
        // Any Unicode decimal digit passes the pattern, but only ASCII digits count as numbers.
        {QString::fromUtf8("2.\u0660.\u0660"), true},
        {QString::fromUtf8("1.2.\u0665"), false},
    };
    for (const auto& [version, expected] : cases) {
        // Names the version for all the assertions in this pass, none of which prints it.
        SCOPED_TRACE(version.value_or("<none>").toStdString());
        EXPECT_EQ(AgentModeCatalog::supportsAuto(version), expected);
        // The gate concerns auto: plan, yolo and an absent mode are accepted for every version in
        // the table, even malformed ones.
        EXPECT_EQ(AgentModeCatalog::permissionModeSupportedByCli(QString("auto"), version), expected);
        EXPECT_TRUE(AgentModeCatalog::permissionModeSupportedByCli(QString("plan"), version));
        EXPECT_TRUE(AgentModeCatalog::permissionModeSupportedByCli(QString("yolo"), version));
        EXPECT_TRUE(AgentModeCatalog::permissionModeSupportedByCli(std::nullopt, version));
        // The codex default follows the same gate and drops to "default" below it; for an unknown
        // agent the version makes no difference.
        EXPECT_EQ(AgentModeCatalog::defaultPermissionMode(SyncAgent::codex, version),
                  expected ? "auto" : "default");
        EXPECT_EQ(AgentModeCatalog::defaultPermissionMode(SyncAgent::unknown, version), "default");
    }
}

TEST(AgentModeCatalog, EffortsByAgentAndModel) {
    // The three lists extend one another by one level, so a wrong choice of list shows up as a
    // missing or surplus last key.
    const QStringList four = {"low", "medium", "high", "xhigh"};
    const QStringList five = {"low", "medium", "high", "xhigh", "max"};
    const QStringList six = {"low", "medium", "high", "xhigh", "max", "ultra"};
    // For codex the model decides, matched with its case, and an unlisted or absent model gets the
    // four basic levels. Claude gets five whatever the model. With an unknown agent a known model
    // still counts: gpt-5.6-luna gives five, no model gives four.
    const std::tuple<SyncAgent, std::optional<QString>, QStringList> cases[] = {
        {SyncAgent::codex, std::nullopt, four},
        {SyncAgent::codex, QString("no-such-model"), four},
        {SyncAgent::codex, QString("gpt-5.6-luna"), five},
        {SyncAgent::codex, QString("gpt-6-astra"), six},
        {SyncAgent::codex, QString("gpt-5.6-sol"), six},
        {SyncAgent::codex, QString("gpt-5.6-terra"), six},
        {SyncAgent::codex, QString("GPT-6-ASTRA"), four},
        {SyncAgent::claude, QString("gpt-6-astra"), five},
        {SyncAgent::claude, std::nullopt, five},
        {SyncAgent::unknown, QString("gpt-5.6-luna"), five},
        {SyncAgent::unknown, std::nullopt, four},
    };
    for (const auto& [agent, model, expected] : cases)
        EXPECT_EQ(keys(AgentModeCatalog::efforts(agent, model)), expected)
            << rawValue(agent).toStdString() << " " << model.value_or("<none>").toStdString();
}

TEST(AgentModeCatalog, Tables) {
    EXPECT_EQ(keys(AgentModeCatalog::claudePermissionModes()),
              (QStringList{"auto", "acceptEdits", "plan", "bypassPermissions", "default"}));
    EXPECT_EQ(keys(AgentModeCatalog::codexPermissionModes()),
              (QStringList{"auto", "safe-yolo", "read-only", "yolo", "default"}));
    EXPECT_EQ(keys(AgentModeCatalog::claudeModels()).size(), 5);
    EXPECT_EQ(AgentModeCatalog::claudeModels()[3].name, "Opus 5 [1M]");
    EXPECT_EQ(keys(AgentModeCatalog::codexModels()),
              (QStringList{"gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna"}));
    // Called without arguments, efforts() gives the Claude table. That differs from passing
    // SyncAgent::unknown without a model, which gives the four levels tested above.
    EXPECT_EQ(AgentModeCatalog::efforts(), AgentModeCatalog::claudeEfforts());
    // Index 5 is the sixth row: this table holds the full range up to ultra, although many models
    // are offered a shorter one.
    EXPECT_EQ(AgentModeCatalog::codexEfforts()[5],
              (AgentModeOption{"ultra", "Ultra", QString::fromUtf8("最大推理并自动委派任务")}));
    // The descriptions use the full-width comma.
    EXPECT_TRUE(AgentModeCatalog::claudePermissionModes()[0].description.contains(QChar(0xFF0C)));
    // The gate test sits on both sides of this value: beta.1 is refused and beta.2 accepted. Its
    // rows must move along if the constant changes.
    EXPECT_EQ(AgentModeCatalog::autoSinceCLIVersion, "1.2.1-beta.2");

    // The message permission modes are exactly the keys of both permission tables.
    QStringList all =
        keys(AgentModeCatalog::claudePermissionModes()) + keys(AgentModeCatalog::codexPermissionModes());
    // The two tables share "auto" and "default", so ten keys shrink to eight.
    all.removeDuplicates();
    QStringList raw;
    for (auto mode : allMessagePermissionModes)
        raw.push_back(rawValue(mode));
    // Sorting both sides makes this a comparison of contents; the order of the enumeration need
    // not follow the tables.
    all.sort();
    raw.sort();
    EXPECT_EQ(all, raw);
}

TEST(MessagePermissionMode, ExactRawTexts) {
    EXPECT_EQ(messagePermissionModeFromRaw("safe-yolo"), MessagePermissionMode::safeYolo);
    // The raw text has a hyphen; the spelling of the enumerator is not accepted in its place, nor
    // is another case.
    EXPECT_FALSE(messagePermissionModeFromRaw("safeYolo").has_value());
    EXPECT_FALSE(messagePermissionModeFromRaw("Auto").has_value());
    // A set drops repeats, so its size counts distinct modes, and eight agrees with the merged
    // table keys above.
    std::unordered_set<MessagePermissionMode> set(allMessagePermissionModes.begin(),
                                                  allMessagePermissionModes.end());
    EXPECT_EQ(set.size(), 8u);
}

TEST(UserMessageMeta, Coding) {
    UserMessageMeta meta;
    meta.sentFrom = "ios";
    // Absent fields are left out of the JSON instead of being written as null.
    EXPECT_EQ(meta.toJson(), json::parse(R"({"sentFrom":"ios"})"));

    // A field that is present and false must survive, which queuedWhileBusy checks.
    const json full = json::parse(R"({"sentFrom":"ios","expectsAcceptance":true,"queuedWhileBusy":false,
        "permissionMode":"read-only","model":"gpt-5.6-sol","effort":"high","displayText":"hi"})");
    const UserMessageMeta decoded = UserMessageMeta::fromJson(full);
    EXPECT_EQ(decoded.permissionMode, MessagePermissionMode::readOnly);
    EXPECT_EQ(decoded.toJson(), full);

    // sentFrom is required, so leaving it out and giving null both fail. The other two rows hold
    // an unknown mode text and a string where a boolean belongs.
    const char* bad[] = {
        R"({})",
        R"({"sentFrom":null})",
        R"({"sentFrom":"ios","permissionMode":"safeYolo"})",
        R"({"sentFrom":"ios","expectsAcceptance":"true"})",
    };
    for (const char* text : bad)
        EXPECT_THROW(decodeDocument<UserMessageMeta>(text), DecodingError) << text;
    try {
        decodeDocument<UserMessageMeta>(R"({"sentFrom":"ios","permissionMode":"Auto"})");
    } catch (const DecodingError& error) {
        // The value has the right type but names no mode, so the error is about the data and not
        // about a type mismatch.
        EXPECT_EQ(error.kind, DecodingError::Kind::dataCorrupted);
    }
}

TEST(SessionAgentModes, Coding) {
    EXPECT_EQ(SessionAgentModes().toJson(), json::object());
    // A null effort is read as absent, and so it does not come back when the record is written.
    const SessionAgentModes modes =
        decodeDocument<SessionAgentModes>(R"({"modelMode":"claude-opus-5","effortLevel":null})");
    EXPECT_EQ(modes, (SessionAgentModes{std::nullopt, QString("claude-opus-5"), std::nullopt}));
    EXPECT_EQ(modes.toJson(), json::parse(R"({"modelMode":"claude-opus-5"})"));
    EXPECT_THROW(decodeDocument<SessionAgentModes>(R"({"permissionMode":1})"), DecodingError);
}

TEST(SessionAgentModes, ApplyingReplacesOnlyPresentFieldsAndKeepsTheRestOfTheDocument) {
    const auto document = decodeDocument<SessionMetadata>(
        R"({"permissionMode":"default","modelMode":"claude-opus-5","effortLevel":"low","cliOnly":{"x":1}})");

    // A record with no fields set must leave the metadata equal to the original.
    SessionMetadata unchanged = document;
    SessionAgentModes().applyTo(unchanged);
    EXPECT_EQ(unchanged, document);

    SessionMetadata changed = document;
    // An empty field means "keep", not "clear": the missing model leaves claude-opus-5 in place.
    // The unlisted cliOnly entry has to survive as well.
    SessionAgentModes{QString("plan"), std::nullopt, QString("max")}.applyTo(changed);
    EXPECT_EQ(
        changed.toJson(),
        json::parse(
            R"({"permissionMode":"plan","modelMode":"claude-opus-5","effortLevel":"max","cliOnly":{"x":1}})"));
}
