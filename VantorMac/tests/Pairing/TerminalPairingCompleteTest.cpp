/*
 * Checks the last step of pairing, where the client opens the sealed answer in an authorized reply
 * and turns it into a token, an encryption choice and an account fingerprint. The tests seal
 * answers to the request's public key themselves and hand the replies straight to complete() along
 * with the matching key pair. One account secret underlies both answer versions, so their results
 * can be compared. A last test checks the text of the pairing URL.
 */
#include "VantorMac/Pairing/TerminalPairingClient.h"

#include "KivoKit/Crypto/AccountKeys.h"
#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Crypto/Box.h"
#include "KivoKit/Crypto/TerminalAuthAnswer.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace VantorMac;

namespace {

QString base64(const QByteArray& bytes) {
    return KivoKit::Base64Coding::encode(bytes, KivoKit::Base64Variant::base64);
}

class PairingCompleteTest : public ::testing::Test {
protected:
    // Wraps sealed bytes the way the relay's reply carries them: Base64 in the response field next
    // to a fixed token.
    TerminalAuthPollResponse authorized(const QByteArray& sealed) const {
        return TerminalAuthPollResponse{QStringLiteral("authorized"), base64(sealed),
                                        QStringLiteral("token-1"), true};
    }

    // The order of these members matters: the client points to the manager, and account is built
    // from accountSecret, so each must be declared after what it uses. Fixed seeds keep the keys
    // the same from run to run.
    QNetworkAccessManager manager;
    TerminalPairingClient client{QUrl(QStringLiteral("https://relay.example")), &manager};
    KivoKit::BoxKeyPair requestKeys = KivoKit::Box::keyPair(QByteArray(32, '\x11'));
    QByteArray accountSecret = QByteArray(32, '\x42');
    KivoKit::AccountKeys account{accountSecret};
};

} // namespace

// Version 1 seals the account secret and version 2 seals the account's content public key. The
// client must derive the public key from the secret in the first case to reach the same
// fingerprint.
TEST_F(PairingCompleteTest, BothAnswerVersionsGiveTheSameAccountFingerprint) {
    const auto legacy = client.complete(
        authorized(KivoKit::TerminalAuthAnswer::v1(accountSecret, requestKeys.publicKey)), requestKeys);
    const auto dataKey = client.complete(
        authorized(KivoKit::TerminalAuthAnswer::v2(account.contentPublicKey(), requestKeys.publicKey)),
        requestKeys);

    EXPECT_EQ(legacy.token, QStringLiteral("token-1"));
    ASSERT_TRUE(std::holds_alternative<TerminalPairingOutcome::Legacy>(legacy.encryption));
    EXPECT_EQ(std::get<TerminalPairingOutcome::Legacy>(legacy.encryption).secret, accountSecret);
    ASSERT_TRUE(std::holds_alternative<TerminalPairingOutcome::DataKey>(dataKey.encryption));
    const auto& v2 = std::get<TerminalPairingOutcome::DataKey>(dataKey.encryption);
    EXPECT_EQ(v2.publicKey, account.contentPublicKey());
    // The machine key is drawn at random, so its length is all that can be fixed here.
    EXPECT_EQ(v2.machineKey.size(), 32);

    EXPECT_EQ(legacy.accountFingerprint, dataKey.accountFingerprint);
    // The fingerprint is the first 8 bytes of the content public key as 16 upper-case hex digits.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9A-F]{16}$")).match(legacy.accountFingerprint).hasMatch());
    EXPECT_EQ(legacy.accountFingerprint,
              QString::fromLatin1(account.contentPublicKey().left(8).toHex().toUpper()));
}

TEST_F(PairingCompleteTest, EveryCallDrawsAFreshMachineKey) {
    // Both calls get the same reply and the same keys, so a difference can come only from inside
    // complete().
    const auto reply =
        authorized(KivoKit::TerminalAuthAnswer::v2(account.contentPublicKey(), requestKeys.publicKey));
    const auto first = client.complete(reply, requestKeys);
    const auto second = client.complete(reply, requestKeys);
    EXPECT_NE(std::get<TerminalPairingOutcome::DataKey>(first.encryption).machineKey,
              std::get<TerminalPairingOutcome::DataKey>(second.encryption).machineKey);
    EXPECT_NE(first, second);
}

TEST_F(PairingCompleteTest, UnusableRepliesAndAnswers) {
    const QByteArray otherKey = KivoKit::Box::keyPair(QByteArray(32, '\x22')).publicKey;
    // Seals to the right key, so opening succeeds and the content alone decides the outcome.
    const auto sealedPlain = [&](const QByteArray& plaintext) {
        return base64(KivoKit::Box::encrypt(plaintext, requestKeys.publicKey));
    };
    const auto withResponse = [](std::optional<QString> response,
                                 QString state = QStringLiteral("authorized"),
                                 std::optional<QString> token = QStringLiteral("t")) {
        return TerminalAuthPollResponse{state, std::move(response), std::move(token), std::nullopt};
    };
    const QString good = sealedPlain(accountSecret);
    struct Case {
        const char* name;
        TerminalAuthPollResponse reply;
        TerminalPairingError::Code expected;
    };
    // Faults in the state or token give invalidResponse, even beside a good answer, and the state
    // is compared with its letter case. Faults in the answer give decryptionFailed, whether it is
    // absent, cannot be opened or has the wrong content. The content rows sit next to the accepted
    // shapes: 31 bytes is one short of the 32-byte secret, 33 bytes must begin with 0, and 34
    // bytes fail even though they do.
    const Case cases[] = {
        {"pending", withResponse(good, QStringLiteral("pending")), TerminalPairingError::invalidResponse},
        {"letter case", withResponse(good, QStringLiteral("Authorized")),
         TerminalPairingError::invalidResponse},
        {"no token", withResponse(good, QStringLiteral("authorized"), std::nullopt),
         TerminalPairingError::invalidResponse},
        {"empty token", withResponse(good, QStringLiteral("authorized"), QString()),
         TerminalPairingError::invalidResponse},
        {"no answer", withResponse(std::nullopt), TerminalPairingError::decryptionFailed},
        {"not Base64", withResponse(QStringLiteral("not base64!")), TerminalPairingError::decryptionFailed},
        {"sealed to another key", withResponse(base64(KivoKit::Box::encrypt(accountSecret, otherKey))),
         TerminalPairingError::decryptionFailed},
        {"too short to open", withResponse(base64(QByteArray(40, 'x'))),
         TerminalPairingError::decryptionFailed},
        {"33 bytes not starting 0", withResponse(sealedPlain(QByteArray(1, '\x01') + QByteArray(32, 'k'))),
         TerminalPairingError::decryptionFailed},
        {"34 bytes", withResponse(sealedPlain(QByteArray(1, '\0') + QByteArray(33, 'k'))),
         TerminalPairingError::decryptionFailed},
        {"31 bytes", withResponse(sealedPlain(QByteArray(31, 'k'))), TerminalPairingError::decryptionFailed},
        {"empty plaintext", withResponse(sealedPlain(QByteArray())), TerminalPairingError::decryptionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            client.complete(c.reply, requestKeys);
            // Reached when no exception came; it marks the row as failed and lets the others run.
            ADD_FAILURE() << "completed";
        } catch (const TerminalPairingError& error) {
            EXPECT_EQ(error, TerminalPairingError(c.expected));
        }
    }
}

TEST(PairingURL, CarriesUrlSafeBase64WithoutPadding) {
    // Three bytes of 0xFB are "+/v7" in standard Base64, so this key would show both forbidden
    // characters if the URL-safe alphabet were not used.
    const QString url = pairingURL(QByteArray(32, char(0xFB)));
    EXPECT_TRUE(url.startsWith(QStringLiteral("kivo://terminal?")));
    // The prefix has 16 characters, and 32 bytes take 43 Base64 characters once the single "=" is
    // dropped.
    EXPECT_EQ(url.size(), 16 + 43);
    EXPECT_FALSE(url.contains(QLatin1Char('=')) || url.contains(QLatin1Char('+')) ||
                 url.mid(8).contains(QLatin1Char('/')));
}
