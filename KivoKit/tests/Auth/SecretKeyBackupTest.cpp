#include "KivoKit/Auth/SecretKeyBackup.h"

#include <gtest/gtest.h>

using namespace KivoKit;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// Its backup text "OIBGS-SABCD-...-CQ" holds every look-alike letter and a double S; its Base64 holds "+"
// (URL-safe: "-"). Reference texts from an independent RFC 4648 encoder.
const QByteArray lookAlikeSecret = hex("720269480110c8531d0952d8d73e1194e95b5f19d6f9df7dc809b5be77df0045");
const QString lookAlikeBackup =
    QStringLiteral("OIBGS-SABCD-EFGHI-JKLMN-OPQRS-TUVWX-YZ234-567OI-BG234-567AB-CQ");

SecretKeyBackupError parseError(const QString& text) {
    try {
        SecretKeyBackup::parse(text);
    } catch (const SecretKeyBackupError& error) {
        return error;
    }
    ADD_FAILURE() << "parsed: " << text.toStdString();
    return SecretKeyBackupError(SecretKeyBackupError::invalidFormat);
}

} // namespace

TEST(SecretKeyBackupTest, FormatsThirtyTwoBytesAsElevenGroups) {
    QByteArray counting;
    for (char i = 0; i < 32; ++i)
        counting.append(i);
    EXPECT_EQ(SecretKeyBackup::format(counting),
              QStringLiteral("AAAQE-AYEAU-DAOCA-JBIFQ-YDIOB-4IBCE-QTCQK-RMFYY-DENBW-HA5DY-PQ"));
    EXPECT_EQ(SecretKeyBackup::format(lookAlikeSecret), lookAlikeBackup);

    // The last character carries one bit and four zero bits, so it is always "A" or "Q".
    for (const QByteArray& secret : {QByteArray(32, '\0'), QByteArray(32, '\xff'), counting}) {
        const QString text = SecretKeyBackup::format(secret);
        ASSERT_EQ(text.size(), 62);
        for (int position = 6; position <= 60; position += 6)
            EXPECT_EQ(text.at(position - 1), QLatin1Char('-')) << position;
        EXPECT_TRUE(text.endsWith(QLatin1Char('A')) || text.endsWith(QLatin1Char('Q')));
        EXPECT_EQ(SecretKeyBackup::parse(text), secret);
    }
    for (int length : {0, 31, 33}) {
        try {
            SecretKeyBackup::format(QByteArray(length, 'x'));
            ADD_FAILURE() << length;
        } catch (const SecretKeyBackupError& error) {
            EXPECT_EQ(error, SecretKeyBackupError(SecretKeyBackupError::invalidLength, length));
        }
    }
}

TEST(SecretKeyBackupTest, ReadsTheBackupHoweverItWasTyped) {
    const std::vector<QString> spellings = {
        lookAlikeBackup,
        lookAlikeBackup.toLower(),
        QString(lookAlikeBackup).replace(QLatin1Char('-'), QLatin1Char(' ')),
        QString(lookAlikeBackup).replace(QLatin1Char('-'), QLatin1Char('\n')),
        QString(lookAlikeBackup).remove(QLatin1Char('-')),
        QStringLiteral("\n\n  ") + lookAlikeBackup + QStringLiteral(" \r\n\n"),
        QStringLiteral("\u3000") + lookAlikeBackup +
            QStringLiteral("\u2028"), // Unicode blanks are trimmed too
        // The look-alike digits, and "ß" whose upper case is "SS".
        QStringLiteral("0189ß-ABCDE-FGH1J-KLMN0-PQRST-UVWXY-Z2345-670189-23456-7ABCQ"),
        QStringLiteral("0i8gs_sabcd.efghi/jklmn:opqrs tuvwx=yz234*567oi#bg234(567ab)cq"),
        // A last character whose four spare bits are not zero decodes the same.
        QString(lookAlikeBackup).chopped(1) + QLatin1Char('R'),
    };
    for (const QString& text : spellings) {
        EXPECT_EQ(SecretKeyBackup::parse(text).toHex(), lookAlikeSecret.toHex()) << text.toStdString();
        EXPECT_TRUE(SecretKeyBackup::isValid(text));
    }
    // parseFormatted reads base32 only.
    EXPECT_EQ(SecretKeyBackup::parseFormatted(lookAlikeBackup), lookAlikeSecret);
}

TEST(SecretKeyBackupTest, ChoosesBetweenBase64AndBase32ByTheTextsShape) {
    const QString standard = QString::fromLatin1(lookAlikeSecret.toBase64());
    const QString urlSafe = QString::fromLatin1(
        lookAlikeSecret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    ASSERT_TRUE(standard.contains(QLatin1Char('+')));
    ASSERT_TRUE(urlSafe.contains(QLatin1Char('-')));
    for (const QString& text : {standard, QString(standard).remove(QLatin1Char('=')), urlSafe, urlSafe + "=",
                                // a "-" or a line break sends it to base32 first; Base64 is the fallback
                                standard.left(20) + QLatin1Char('\n') + standard.mid(20)})
        EXPECT_EQ(SecretKeyBackup::parse(text), lookAlikeSecret) << text.toStdString();

    // 26 characters (no Base64) that upper-case to 52 base32 ones.
    EXPECT_EQ(SecretKeyBackup::parse(QString(26, QChar(0xDF))).toHex(),
              "94a5294a5294a5294a5294a5294a5294a5294a5294a5294a5294a5294a5294a5");
    // Base64 of another length than 32 falls back to base32, whose error is the one reported.
    EXPECT_EQ(parseError(QString::fromLatin1(QByteArray(16, '\x5a').toBase64())),
              SecretKeyBackupError(SecretKeyBackupError::invalidLength, 13));
    EXPECT_THROW(SecretKeyBackup::parseFormatted(standard), SecretKeyBackupError);
}

TEST(SecretKeyBackupTest, RefusesEmptyAndMisSizedTexts) {
    const std::vector<std::pair<QString, SecretKeyBackupError>> cases = {
        {QString(), SecretKeyBackupError(SecretKeyBackupError::empty)},
        {QStringLiteral(" \n\t\u3000"), SecretKeyBackupError(SecretKeyBackupError::empty)},
        {QStringLiteral("-- ... !!! ///"), SecretKeyBackupError(SecretKeyBackupError::empty)},
        {QStringLiteral("éèà"), SecretKeyBackupError(SecretKeyBackupError::empty)},
        // one group of five missing: 47 characters, 29 bytes
        {lookAlikeBackup.left(6) + lookAlikeBackup.mid(12),
         SecretKeyBackupError(SecretKeyBackupError::invalidLength, 29)},
        {QString(lookAlikeBackup).remove(QLatin1Char('-')).chopped(1),
         SecretKeyBackupError(SecretKeyBackupError::invalidLength, 31)},
        {lookAlikeBackup + QLatin1Char('A'), SecretKeyBackupError(SecretKeyBackupError::invalidLength, 33)},
        {QStringLiteral("ABC"), SecretKeyBackupError(SecretKeyBackupError::invalidLength, 1)},
    };
    for (const auto& [text, error] : cases) {
        EXPECT_EQ(parseError(text), error) << text.toStdString();
        EXPECT_FALSE(SecretKeyBackup::isValid(text)) << text.toStdString();
    }
}
