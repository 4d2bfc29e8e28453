/*
 * Converts the pairing messages between JSON bytes and value types. Reading goes through a
 * non-throwing parse and typed member lookups, and one bad member rejects the whole record, so
 * callers get either a filled value or nullopt. Writing concatenates text by hand instead of using
 * the JSON library, which keeps the key order and the escaped slash fixed. Dates pass through a
 * strict parser and a formatter that share one UTC form.
 */
#include "VantorMac/Pairing/TerminalPairingRecords.h"

#include <nlohmann/json.hpp>

namespace VantorMac {

namespace {

std::optional<nlohmann::json> parseObject(const QByteArray& json) {
    // The last argument turns exceptions off: malformed or empty input comes back as a discarded
    // value. Valid JSON that is not an object, such as [] or 5, is refused too, because the
    // lookups by key need an object.
    auto parsed = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// A required text member; nullopt when absent or not a string.
std::optional<QString> requiredString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// An optional member: absent or null gives no value; any other type than `expected` makes the record invalid.
template <typename T>
bool optionalMember(const nlohmann::json& object, const char* key, std::optional<T>& out) {
    auto it = object.find(key);
    // out is left untouched here, so the caller sees an empty optional while the record stays
    // valid.
    if (it == object.end() || it->is_null())
        return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return false;
        out = it->get<bool>();
    } else {
        if (!it->is_string())
            return false;
        out = QString::fromStdString(it->get<std::string>());
    }
    return true;
}

// Reads count ASCII digits starting at from; the caller must have checked that text is long
// enough. On failure value holds the digits read so far: 1x leaves 1 and returns false.
bool digits(const QString& text, int from, int count, int& value) {
    value = 0;
    for (int i = from; i < from + count; ++i) {
        const QChar c = text.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        value = value * 10 + (c.unicode() - '0');
    }
    return true;
}

} // namespace

QByteArray jsonStringLiteral(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char ch : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20
        // test below, so multi-byte characters would come out as control escapes.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20)
                out += QByteArray("\\u00") + QByteArray::number(c, 16).rightJustified(2, '0');
            else
                out += char(c);
        }
    }
    out += '"';
    return out;
}

std::optional<QDateTime> parseInternetDateTime(const QString& text) {
    // 2026-12-14T05:46:30Z or 2026-12-14T13:46:30+08:00
    if (text.size() != 20 && text.size() != 25)
        return std::nullopt;
    // The length test above keeps every index below in range: 20 characters end with Z at 19,
    // while 25 have the sign at 19 and the offset in 20 to 24.
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.at(4) != QLatin1Char('-') || !digits(text, 5, 2, month) ||
        text.at(7) != QLatin1Char('-') || !digits(text, 8, 2, day) || text.at(10) != QLatin1Char('T') ||
        !digits(text, 11, 2, hour) || text.at(13) != QLatin1Char(':') || !digits(text, 14, 2, minute) ||
        text.at(16) != QLatin1Char(':') || !digits(text, 17, 2, second))
        return std::nullopt;
    int offsetSeconds = 0;
    if (text.size() == 20) {
        if (text.at(19) != QLatin1Char('Z'))
            return std::nullopt;
    } else {
        const QChar sign = text.at(19);
        int offsetHours, offsetMinutes;
        if ((sign != QLatin1Char('+') && sign != QLatin1Char('-')) || !digits(text, 20, 2, offsetHours) ||
            text.at(22) != QLatin1Char(':') || !digits(text, 23, 2, offsetMinutes) || offsetHours > 23 ||
            offsetMinutes > 59)
            return std::nullopt;
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == QLatin1Char('-') ? -1 : 1);
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Digits alone would let 2026-02-30 or 24:00:00 through. A leap second written as :60 is
    // refused as well.
    if (!date.isValid() || !time.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // Local time minus offset is UTC: 13:46:30+08:00 has offsetSeconds 28800 and yields 05:46:30.
    // addSecs carries into the date when midnight is crossed.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

QString formatInternetDateTime(const QDateTime& dateTime) {
    // Milliseconds are dropped, so a grant whose time has them does not compare equal after toJson
    // and fromJson.
    return dateTime.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QByteArray AuthRequestBody::toJson() const {
    return "{\"publicKey\":" + jsonStringLiteral(publicKey) +
           ",\"supportsV2\":" + (supportsV2 ? "true" : "false") + "}";
}

std::optional<PairingCodeGrant> PairingCodeGrant::fromJson(const QByteArray& json) {
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    const auto code = requiredString(*object, "code");
    const auto expires = requiredString(*object, "expiresAt");
    if (!code || !expires)
        return std::nullopt;
    const auto expiresAt = parseInternetDateTime(*expires);
    if (!expiresAt)
        return std::nullopt;
    return PairingCodeGrant{*code, *expiresAt};
}

QByteArray PairingCodeGrant::toJson() const {
    return "{\"code\":" + jsonStringLiteral(code) +
           ",\"expiresAt\":" + jsonStringLiteral(formatInternetDateTime(expiresAt)) + "}";
}

std::optional<TerminalAuthPollResponse> TerminalAuthPollResponse::fromJson(const QByteArray& json) {
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    const auto state = requiredString(*object, "state");
    if (!state)
        return std::nullopt;
    TerminalAuthPollResponse reply;
    reply.state = *state;
    if (!optionalMember(*object, "response", reply.response) ||
        !optionalMember(*object, "token", reply.token) ||
        !optionalMember(*object, "supportsV2", reply.supportsV2))
        return std::nullopt;
    return reply;
}

QByteArray TerminalAuthPollResponse::toJson() const {
    QByteArray out = "{\"state\":" + jsonStringLiteral(state);
    if (response)
        out += ",\"response\":" + jsonStringLiteral(*response);
    if (token)
        out += ",\"token\":" + jsonStringLiteral(*token);
    // The explicit QByteArray makes + a concatenation; without it both operands would be character
    // pointers, which cannot be added.
    if (supportsV2)
        out += QByteArray(",\"supportsV2\":") + (*supportsV2 ? "true" : "false");
    out += '}';
    return out;
}

} // namespace VantorMac
