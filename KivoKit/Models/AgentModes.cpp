/*
 * Supplies the tables of modes, models and efforts, and decides which of them fit an agent, a
 * model and a CLI version. versionParts splits a version into a numeric core and pre-release
 * identifiers, and compareVersions orders two such splits. supportsAuto checks the shape of the
 * text before it compares, and both permission-mode helpers rest on its answer. The remainder
 * converts message permission modes to and from their raw text, and lists the JSON fields of the
 * two records coded here.
 */
#include "KivoKit/Models/AgentModes.h"

#include "KivoKit/Models/RecordFields.h"

#include <QChar>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace KivoKit {

namespace {

// The tables hold Chinese text as UTF-8 bytes, which have to be decoded as such.
QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Identifiers are kept as whole code points because UTF-16 units would sort characters outside the
// basic plane below some that have smaller code points.
struct VersionParts {
    std::vector<std::int64_t> core;
    std::vector<QList<uint>> prerelease;
};

QStringList nonEmptyPieces(const QString& text, QChar separator) {
    return text.split(separator, Qt::SkipEmptyParts);
}

// Accepts only the digits 0 to 9, so a sign, a letter, a digit of another script or a value beyond
// 64 bits gives nullopt rather than a partial number.
std::optional<std::int64_t> asciiNumber(const QString& piece) {
    if (piece.isEmpty())
        return std::nullopt;
    std::int64_t value = 0;
    for (QChar c : piece) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const int digit = c.unicode() - '0';
        // Checked before multiplying, so the signed arithmetic cannot overflow. With
        // 922337203685477580 read so far, a 7 still fits and gives the maximum, while for an 8 the
        // bound drops to 922337203685477579 and the piece is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// "1.2.1-beta.2+7" gives the core 1, 2, 1 and the identifiers "beta" and "2". Core pieces that are
// not numbers are dropped rather than counted as zero, so "1.x.3" has the core 1, 3.
VersionParts versionParts(const QString& version) {
    VersionParts parts;
    // Build metadata off: the first non-empty piece before a "+".
    QString text = version;
    const QStringList plusPieces = nonEmptyPieces(version, QLatin1Char('+'));
    if (!plusPieces.isEmpty())
        text = plusPieces.front();

    const QStringList dashPieces = nonEmptyPieces(text, QLatin1Char('-'));
    if (!dashPieces.isEmpty())
        for (const QString& piece : nonEmptyPieces(dashPieces.front(), QLatin1Char('.')))
            if (auto number = asciiNumber(piece))
                parts.core.push_back(*number);

    // The pre-release text follows the first "-" after any leading ones, and may itself hold "-".
    qsizetype start = 0;
    // Splitting for the core already ignored leading dashes, so they must be skipped here too.
    // Otherwise "-1.2.0" would have "1.2.0" as its core and as its pre-release as well.
    while (start < text.size() && text[start] == QLatin1Char('-'))
        ++start;
    const qsizetype dash = text.indexOf(QLatin1Char('-'), start);
    // A dash at the very end starts no pre-release, so "1.2.0-" ranks as the release itself.
    if (dash >= 0 && dash + 1 < text.size())
        for (const QString& identifier : nonEmptyPieces(text.mid(dash + 1), QLatin1Char('.')))
            parts.prerelease.push_back(identifier.toUcs4());
    return parts;
}

// Goes by Unicode number categories and so accepts more than asciiNumber does. An empty list would
// count as numeric, but versionParts stores no empty identifiers.
bool isNumeric(const QList<uint>& identifier) {
    return std::all_of(identifier.begin(), identifier.end(),
                       [](uint c) { return QChar::isNumber(char32_t(c)); });
}

int compareCodePoints(const QList<uint>& a, const QList<uint>& b) {
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()))
        return -1;
    return a == b ? 0 : 1;
}

// Numeric identifiers rank below textual ones. Numbers are compared as digit strings, so their
// length has no limit: without leading zeros the longer one is larger, which puts "9" below "10",
// and "02" equals "2".
int compareIdentifiers(const QList<uint>& left, const QList<uint>& right) {
    if (left == right)
        return 0;
    const bool leftNumeric = isNumeric(left);
    const bool rightNumeric = isNumeric(right);
    if (leftNumeric != rightNumeric)
        return leftNumeric ? -1 : 1;
    // Equal identifiers have already returned, so only below or above is left.
    if (!leftNumeric)
        return compareCodePoints(left, right) < 0 ? -1 : 1;
    auto stripZeros = [](const QList<uint>& digits) {
        auto first = std::find_if(digits.begin(), digits.end(), [](uint c) { return c != uint('0'); });
        return QList<uint>(first, digits.end());
    };
    const QList<uint> a = stripZeros(left);
    const QList<uint> b = stripZeros(right);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return compareCodePoints(a, b);
}

// Filters a copy of the Codex table and keeps its order. A key that the table does not hold has no
// effect.
AgentModeTable effortRowsWithout(std::initializer_list<const char*> keys) {
    AgentModeTable rows;
    for (const auto& row : AgentModeCatalog::codexEfforts())
        if (std::none_of(keys.begin(), keys.end(),
                         [&](const char* key) { return row.key == QLatin1String(key); }))
            rows.push_back(row);
    return rows;
}

} // namespace

// Missing core positions count as zero, so "1.2" equals "1.2.0". Only the sign of the result has
// meaning: a differing core returns the plain difference, as with "1.2.1" against "1.5.0", which
// gives -3.
std::int64_t compareVersions(const QString& left, const QString& right) {
    const VersionParts l = versionParts(left);
    const VersionParts r = versionParts(right);
    const std::size_t positions = std::max(l.core.size(), r.core.size());
    for (std::size_t i = 0; i < positions; ++i) {
        const std::int64_t a = i < l.core.size() ? l.core[i] : 0;
        const std::int64_t b = i < r.core.size() ? r.core[i] : 0;
        if (a != b)
            return a - b; // both non-negative, so no overflow
    }
    if (l.prerelease.empty() && r.prerelease.empty())
        return 0;
    // With equal cores the side without a pre-release is the higher one, so "1.2.1-beta.2" comes
    // before "1.2.1".
    if (r.prerelease.empty())
        return -1;
    if (l.prerelease.empty())
        return 1;
    const std::size_t identifiers = std::max(l.prerelease.size(), r.prerelease.size());
    // The first differing identifier decides, and if one list runs out first, it is the lower:
    // "beta" comes before "beta.1", and "beta.2" before "beta.10".
    for (std::size_t i = 0; i < identifiers; ++i) {
        if (i >= l.prerelease.size())
            return -1;
        if (i >= r.prerelease.size())
            return 1;
        if (int order = compareIdentifiers(l.prerelease[i], r.prerelease[i]))
            return order;
    }
    return 0;
}

namespace AgentModeCatalog {

// The keys here and in codexPermissionModes are also raw texts of MessagePermissionMode, so a
// chosen key can be turned into a message mode. A new row needs a matching enumerator to keep that
// true.
AgentModeTable claudePermissionModes() {
    return {
        {u("auto"), u("Auto"), u("Claude 自动处理常规工具，需要授权时会停下")},
        {u("acceptEdits"), u("Edits"), u("自动接受文件编辑，其他操作仍需确认")},
        {u("plan"), u("Plan"), u("先制定计划，批准后才开始修改")},
        {u("bypassPermissions"), u("Yolo"), u("跳过权限确认，风险最高")},
        {u("default"), u("Default"), u("按工具逐项确认")},
    };
}

AgentModeTable codexPermissionModes() {
    return {
        {u("auto"), u("Auto"), u("工作区内自动执行，越界时请求授权")},
        {u("safe-yolo"), u("Workspace"), u("保留工作区沙箱，不再逐项询问")},
        {u("read-only"), u("Read"), u("只读检查，不修改项目")},
        {u("yolo"), u("Yolo"), u("跳过权限确认，风险最高")},
        {u("default"), u("Default"), u("按工具逐项确认")},
    };
}

AgentModeTable claudeModels() {
    return {
        {u("claude-fable-5-1"), u("Fable 5.1"), u("1M 上下文")},
        {u("claude-fable-5"), u("Fable 5"), u("Claude 当前一代模型")},
        {u("claude-opus-5"), u("Opus 5"), u("最强通用模型")},
        {u("claude-opus-5[1m]"), u("Opus 5 [1M]"), u("1M 上下文")},
        {u("claude-sonnet-5"), u("Sonnet 5"), u("更快更经济")},
    };
}

AgentModeTable codexModels() {
    return {
        {u("gpt-6-astra"), u("GPT-6 Astra"), u("最强通用模型")},
        {u("gpt-5.6-sol"), u("GPT-5.6 Sol"), u("最强通用模型")},
        {u("gpt-5.6-terra"), u("GPT-5.6 Terra"), u("平衡速度与能力")},
        {u("gpt-5.6-luna"), u("GPT-5.6 Luna"), u("最快")},
    };
}

// Built on first use and kept until the program ends, so callers may hold on to the reference.
const AgentModeTable& claudeEfforts() {
    static const AgentModeTable table = {
        {u("low"), u("Low"), u("最快思考")},     {u("medium"), u("Medium"), u("平衡思考深度")},
        {u("high"), u("High"), u("更深入推理")}, {u("xhigh"), u("xHigh"), u("极高推理")},
        {u("max"), u("Max"), u("最高推理")},
    };
    return table;
}

// Starts from the Claude rows and appends "ultra", so a row added to claudeEfforts also appears
// here and in the narrowed tables made from this one.
const AgentModeTable& codexEfforts() {
    static const AgentModeTable table = [] {
        AgentModeTable rows = claudeEfforts();
        rows.push_back({u("ultra"), u("Ultra"), u("最大推理并自动委派任务")});
        return rows;
    }();
    return table;
}

const AgentModeTable& efforts() {
    return claudeEfforts();
}

// Any agent other than claude takes the Codex rows. A missing or unlisted model gets the narrowest
// set, low to xhigh, while "gpt-5.6-luna" also keeps "max".
AgentModeTable efforts(SyncAgent agent, const std::optional<QString>& model) {
    if (agent == SyncAgent::claude)
        return claudeEfforts();
    if (model == u("gpt-6-astra") || model == u("gpt-5.6-sol") || model == u("gpt-5.6-terra"))
        return codexEfforts();
    if (model == u("gpt-5.6-luna"))
        return effortRowsWithout({"ultra"});
    return effortRowsWithout({"max", "ultra"});
}

bool supportsAuto(const std::optional<QString>& cliVersion) {
    if (!cliVersion)
        return true;
    // anchoredPattern: the whole text, without the "$ before a final line break" leniency. \d is any Unicode
    // decimal digit, as in the ICU engine the gate was written for; such digits then count as nothing in
    // compareVersions.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
                                                R"(\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?)")),
                                            QRegularExpression::UseUnicodePropertiesOption);
    // The shape has to be checked first because compareVersions accepts any text: a bare "9" would
    // rank above the gate. Of the texts that pass, "1.2.1-beta.1" is still too old and "1.2.1" is
    // new enough.
    if (!pattern.match(*cliVersion).hasMatch())
        return false;
    return compareVersions(*cliVersion, autoSinceCLIVersion) >= 0;
}

// Only "auto" depends on the version; an absent mode or any other passes whatever the CLI is.
bool permissionModeSupportedByCli(const std::optional<QString>& mode,
                                  const std::optional<QString>& cliVersion) {
    if (!mode || *mode != QLatin1String("auto"))
        return true;
    return supportsAuto(cliVersion);
}

QString defaultPermissionMode(SyncAgent agent, const std::optional<QString>& cliVersion) {
    if (agent == SyncAgent::unknown)
        return QStringLiteral("default");
    return supportsAuto(cliVersion) ? QStringLiteral("auto") : QStringLiteral("default");
}

} // namespace AgentModeCatalog

// These texts are what encoded messages carry. Changing one would make messages written with the
// old text fail in messagePermissionModeFromJson.
QString rawValue(MessagePermissionMode mode) {
    switch (mode) {
    case MessagePermissionMode::defaultMode:
        return QStringLiteral("default");
    case MessagePermissionMode::autoMode:
        return QStringLiteral("auto");
    case MessagePermissionMode::acceptEdits:
        return QStringLiteral("acceptEdits");
    case MessagePermissionMode::bypassPermissions:
        return QStringLiteral("bypassPermissions");
    case MessagePermissionMode::plan:
        return QStringLiteral("plan");
    case MessagePermissionMode::safeYolo:
        return QStringLiteral("safe-yolo");
    case MessagePermissionMode::readOnly:
        return QStringLiteral("read-only");
    case MessagePermissionMode::yolo:
        return QStringLiteral("yolo");
    }
    return {};
}

// Searches allMessagePermissionModes, so a mode left out of that array could be written but not
// read back.
std::optional<MessagePermissionMode> messagePermissionModeFromRaw(const QString& raw) {
    for (MessagePermissionMode mode : allMessagePermissionModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

MessagePermissionMode messagePermissionModeFromJson(const nlohmann::json& json, const CodingPath& path) {
    const QString raw = Json::readString(json, path);
    if (auto mode = messagePermissionModeFromRaw(raw))
        return *mode;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize MessagePermissionMode from invalid String value " +
                            raw.toStdString());
}

// An absent field means keep, so this can set or replace a mode but cannot clear one.
void SessionAgentModes::applyTo(SessionMetadata& metadata) const {
    if (permissionMode)
        metadata.permissionMode = permissionMode;
    if (modelMode)
        metadata.modelMode = modelMode;
    if (effortLevel)
        metadata.effortLevel = effortLevel;
}

namespace {

// Pairs each JSON member name with its struct field. A field added to the struct needs an entry
// here to take part in the coding.
constexpr auto agentModesFields = std::tuple{
    Json::field("permissionMode", &SessionAgentModes::permissionMode),
    Json::field("modelMode", &SessionAgentModes::modelMode),
    Json::field("effortLevel", &SessionAgentModes::effortLevel),
};

// permissionMode brings its own reader and writer because it is an enum that travels as its raw
// text.
constexpr auto userMessageMetaFields = std::tuple{
    Json::field("sentFrom", &UserMessageMeta::sentFrom),
    Json::field("expectsAcceptance", &UserMessageMeta::expectsAcceptance),
    Json::field("queuedWhileBusy", &UserMessageMeta::queuedWhileBusy),
    Json::field("permissionMode", &UserMessageMeta::permissionMode, messagePermissionModeFromJson,
                [](MessagePermissionMode mode) { return Json::text(rawValue(mode)); }),
    Json::field("model", &UserMessageMeta::model),
    Json::field("effort", &UserMessageMeta::effort),
    Json::field("displayText", &UserMessageMeta::displayText),
};

} // namespace

KIVOKIT_RECORD_CODED_BY(SessionAgentModes, agentModesFields)
KIVOKIT_RECORD_CODED_BY(UserMessageMeta, userMessageMetaFields)

} // namespace KivoKit
