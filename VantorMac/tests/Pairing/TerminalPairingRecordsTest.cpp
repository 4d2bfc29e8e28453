/*
 * Checks the pairing records' text forms: the strict date format, and the exact JSON written for
 * grants and poll replies. The JSON is compared as bytes before it is read back, so a change in
 * key order or escaping shows even when a round trip would still work.
 */
#include "VantorMac/Pairing/TerminalPairingRecords.h"

#include <gtest/gtest.h>

using namespace VantorMac;

TEST(InternetDateTime, AcceptsOnlyRfc3339WithZoneAndWholeSeconds) {
    const QDateTime sixUtc(QDate(2026, 12, 14), QTime(6, 0), Qt::UTC);
    struct Case {
        const char* text;
        std::optional<QDateTime> expected;
    };
    // The first three rows name one moment: 14:00 less 8 hours, and 23:30 on the 13th plus 6 hours
    // 30, are both 06:00 UTC on the 14th. Digits must be ASCII here, unlike in the pairing code.
    // That row's literal is split because the hex escape would otherwise swallow the digits after
    // it.
    const Case cases[] = {
        {"2026-12-14T06:00:00Z", sixUtc},
        {"2026-12-14T14:00:00+08:00", sixUtc},
        {"2026-12-13T23:30:00-06:30", sixUtc},
        {"2024-02-29T00:00:00Z", QDateTime(QDate(2024, 2, 29), QTime(0, 0), Qt::UTC)},
        {"2026-12-14T06:00:00.000Z", std::nullopt},
        {"2026-12-14T06:00:00", std::nullopt},
        {"2026-12-14 06:00:00Z", std::nullopt},
        {"2026-12-14t06:00:00z", std::nullopt},
        {"2026-12-14T06:00Z", std::nullopt},
        {"2026-12-14T06:00:00+0800", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T06:00:60Z", std::nullopt},
        {"2026-12-14T06:00:00+24:00", std::nullopt},
        {"\xd9\xa2"
         "026-12-14T06:00:00Z",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInternetDateTime(QString::fromUtf8(c.text)), c.expected) << c.text;
    EXPECT_EQ(formatInternetDateTime(sixUtc), QStringLiteral("2026-12-14T06:00:00Z"));
}

TEST(PairingRecords, EncodeAndDecodeWithTheSameKeys) {
    // The leading zero survives because the code is kept as text, not as a number.
    const PairingCodeGrant grant{QStringLiteral("012345"),
                                 QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)};
    EXPECT_EQ(grant.toJson(), R"({"code":"012345","expiresAt":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(PairingCodeGrant::fromJson(grant.toJson()), grant);

    // Absent optional fields are left out of the JSON, not written as null.
    const TerminalAuthPollResponse bare{QStringLiteral("pending"), {}, {}, {}};
    EXPECT_EQ(bare.toJson(), R"({"state":"pending"})");
    // A supportsV2 of false is still written, so it stays distinct from an absent one.
    const TerminalAuthPollResponse full{QStringLiteral("authorized"), QStringLiteral("a/b+"),
                                        QStringLiteral("t"), false};
    EXPECT_EQ(full.toJson(), R"({"state":"authorized","response":"a\/b+","token":"t","supportsV2":false})");
    EXPECT_EQ(TerminalAuthPollResponse::fromJson(full.toJson()), full);
    EXPECT_NE(TerminalAuthPollResponse::fromJson(bare.toJson()), full);

    EXPECT_EQ(AuthRequestBody{QStringLiteral("ab/c=")}.toJson(),
              R"({"publicKey":"ab\/c=","supportsV2":true})");
    // Quote, backslash and control characters are escaped, while the accented letter goes out as
    // its two UTF-8 bytes.
    EXPECT_EQ(jsonStringLiteral(QStringLiteral("q\"\\\n\x01\xe9")), "\"q\\\"\\\\\\n\\u0001\xc3\xa9\"");
}
