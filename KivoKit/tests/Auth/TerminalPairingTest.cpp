// The phone's approval of a terminal: reading the QR code link, and the answer it posts for each state the
// server reports.

#include "../API/ApiTestSupport.h"

#include "KivoKit/Auth/TerminalPairing.h"
#include "KivoKit/Crypto/Box.h"

#include <nlohmann/json.hpp>

using namespace KivoKit;
using namespace ApiTest;
using VantorTest::FakeRelay;
using VantorTest::HttpResponse;
using VantorTest::runTask;

namespace {

// A key whose Base64 holds both characters that differ between the two alphabets.
const QByteArray linkKey =
    QByteArray::fromHex("fbff3e00112233445566778899aabbccddeeff00112233445566778899aabbfe");

// Returns the error that parse throws. If the text is accepted, the test is marked as failed and
// the returned alreadyAuthorized matches no row of the refusal table, so the comparison fails as
// well.
TerminalPairingError parseError(const QString& text) {
    try {
        TerminalPairing::parse(text);
    } catch (const TerminalPairingError& error) {
        return error;
    }
    ADD_FAILURE() << "parsed: " << text.toStdString();
    return TerminalPairingError(TerminalPairingError::alreadyAuthorized);
}

// Gives each test its own scripted relay, a client that talks to it, and fixed keys for both
// sides, so a test can act as the phone and then open the answer as the terminal. The member order
// matters: api needs the relay's URL and request needs the terminal's public key, and members are
// initialized in the order they are declared.
class ApproveTest : public ::testing::Test {
protected:
    FakeRelay relay;
    KivoAPI api{credentialsFor(relay.url(), QStringLiteral("phone-token")), loopbackSession()};
    AccountKeys account{QByteArray(32, '\x2a')};
    BoxKeyPair terminal = Box::keyPair(QByteArray(32, '\x11'));
    TerminalPairingRequest request{terminal.publicKey};

    // Scripts the terminal's reported state and a successful reply to the answer. The one scripted
    // reply serves repeated calls, which the tests use when they approve twice after a single
    // status(). A later script for the same path takes its place.
    void status(const char* state, bool supportsV2) {
        // The state goes into the JSON without escaping, so it must not contain quotes or
        // backslashes.
        relay.script("GET", "/v1/auth/request/status",
                     {HttpResponse::json(200, QByteArray("{\"status\":\"") + state + "\",\"supportsV2\":" +
                                                  (supportsV2 ? "true" : "false") + "}")});
        relay.script("POST", "/v1/auth/response", {HttpResponse::json(200, R"({"success":true})")});
    }

    // What the terminal opens from the posted answer; empty when nothing was posted.
    QByteArray postedPlaintext() const {
        // The newest post is the one opened, so after two approvals the result describes the
        // second. Callers that need to know about one call alone clear the requests first.
        const auto posts = relay.requestsTo("/v1/auth/response");
        if (posts.empty())
            return {};
        const auto body = nlohmann::json::parse(posts.back().body.toStdString());
        // The answer must name the key from the QR code, in standard Base64, as the terminal it is
        // meant for.
        EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(body["publicKey"].get<std::string>())),
                  terminal.publicKey);
        const QByteArray sealed =
            QByteArray::fromBase64(QByteArray::fromStdString(body["response"].get<std::string>()));
        // Opening with the terminal's secret key shows that the answer was sealed for this
        // terminal and not merely encoded.
        return Box::decrypt(sealed, terminal.secretKey);
    }
};

} // namespace

TEST(TerminalPairingParseTest, ReadsTheKeyAfterTheExactPrefix) {
    // 32 bytes are 256 bits, which take 43 Base64 characters of six bits each once the padding is
    // left off.
    const QString urlSafe =
        QString::fromLatin1(linkKey.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    ASSERT_EQ(urlSafe.size(), 43);
    ASSERT_TRUE(urlSafe.contains(QLatin1Char('-')) && urlSafe.contains(QLatin1Char('_')));
    EXPECT_EQ(TerminalPairing::urlPrefix, QStringLiteral("kivo://terminal?"));
    // The same key is accepted in the URL-safe alphabet without and with padding, and in the
    // standard alphabet with "+" and "/".
    for (const QString& link : {QStringLiteral("kivo://terminal?") + urlSafe,
                                QStringLiteral("kivo://terminal?") + urlSafe + QLatin1Char('='),
                                QStringLiteral("kivo://terminal?") + QString::fromLatin1(linkKey.toBase64())})
        EXPECT_EQ(TerminalPairing::parse(link), TerminalPairingRequest{linkKey}) << link.toStdString();

    // One extra byte gives a 33-byte key that is valid Base64, so only its length can be the
    // reason for refusing it.
    const QString longer = QString::fromLatin1(
        (linkKey + 'x').toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // The first rows have the right prefix and fail on the key: no bytes at all, 33 bytes, and 31
    // bytes from 42 characters (252 bits). The later rows fail on the prefix, which is compared
    // with its case and without trimming a leading space.
    const std::vector<std::pair<QString, TerminalPairingError::Case>> refused = {
        {QStringLiteral("kivo://terminal?"), TerminalPairingError::invalidPublicKeyLength},
        {QStringLiteral("kivo://terminal?") + longer, TerminalPairingError::invalidPublicKeyLength},
        {QStringLiteral("kivo://terminal?") + urlSafe.left(42), TerminalPairingError::invalidPublicKeyLength},
        {QStringLiteral("kivo://terminal?%2F") + urlSafe, TerminalPairingError::invalidPublicKeyLength},
        {QStringLiteral("KIVO://TERMINAL?") + urlSafe, TerminalPairingError::invalidURL},
        {QStringLiteral(" kivo://terminal?") + urlSafe, TerminalPairingError::invalidURL},
        {QStringLiteral("kivo://terminal/") + urlSafe, TerminalPairingError::invalidURL},
        {urlSafe, TerminalPairingError::invalidURL},
    };
    for (const auto& [text, kind] : refused)
        EXPECT_EQ(parseError(text).kind, kind) << text.toStdString();
}

TEST_F(ApproveTest, PostsTheVersionTwoAnswerToAPendingTerminal) {
    status("pending", true);
    const TerminalPairing::ApprovalOutcome outcome =
        runTask(TerminalPairing::approve(request, account, api, false));
    EXPECT_EQ(outcome, TerminalPairing::ApprovalOutcome::approved(SuccessResponse{true, std::nullopt}));
    // The version 2 plaintext is a zero byte followed by the 32-byte content public key, so the
    // master secret itself does not leave the phone.
    EXPECT_EQ(postedPlaintext(), QByteArray(1, '\0') + account.contentPublicKey());

    const auto asked = relay.requestsTo("/v1/auth/request/status");
    ASSERT_EQ(asked.size(), 1u);
    // Base64 can hold "+", "/" and "=", which have meanings of their own in a query. The key is
    // therefore percent-encoded; its final "=", for example, is sent as "%3D".
    EXPECT_EQ(asked[0].target,
              "/v1/auth/request/status?publicKey=" + terminal.publicKey.toBase64().toPercentEncoding());
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer phone-token");

    // The version-2-only approval returns the server's reply itself.
    EXPECT_EQ(runTask(TerminalPairing::approve(request, account, api)),
              (SuccessResponse{true, std::nullopt}));
    EXPECT_EQ(postedPlaintext(), QByteArray(1, '\0') + account.contentPublicKey());
}

TEST_F(ApproveTest, AnswersByTheTerminalsStatus) {
    // Each row sets either outcome or error, and the test branches on which one it is. The
    // plaintext is checked in both cases.
    struct Case {
        const char* status;
        bool supportsV2;
        bool allowLegacyV1;
        std::optional<TerminalPairing::ApprovalOutcome> outcome; // none: the error below
        std::optional<TerminalPairingError> error;
        QByteArray plaintext; // what the terminal gets; empty: nothing posted
    };
    const auto approved = TerminalPairing::ApprovalOutcome::approved(SuccessResponse{true, std::nullopt});
    const auto already = TerminalPairing::ApprovalOutcome::alreadyAuthorized();
    const auto unsupported = [](const char* text) {
        return TerminalPairingError::makeUnsupportedStatus(QString::fromLatin1(text));
    };
    // The rows show the order of decisions. A pending terminal that supports version 2 gets that
    // answer even when the legacy one is allowed. The legacy answer carries the raw master secret,
    // so it is posted only when the caller allows it; otherwise the error says "v2_required", a
    // text the approval supplies itself. Statuses are matched exactly, so "Pending" is refused.
    const std::vector<Case> cases = {
        {"authorized", true, false, already, std::nullopt, {}},
        {"not_found", false, true, already, std::nullopt, {}},
        {"pending", false, false, std::nullopt, unsupported("v2_required"), {}},
        {"pending", false, true, approved, std::nullopt, account.masterSecret},
        {"pending", true, true, approved, std::nullopt, QByteArray(1, '\0') + account.contentPublicKey()},
        {"expired", true, true, std::nullopt, unsupported("expired"), {}},
        {"Pending", true, true, std::nullopt, unsupported("Pending"), {}},
        {"", true, true, std::nullopt, unsupported(""), {}},
    };
    for (const Case& c : cases) {
        // Without this, a post left from the previous row would be taken for this row's answer.
        relay.server().clearRequests();
        status(c.status, c.supportsV2);
        auto call = TerminalPairing::approve(request, account, api, c.allowLegacyV1);
        // The first call only tells whether the approval failed; its outcome value is not
        // available here, which is why a successful row is run again below.
        const std::exception_ptr failed = failureOf(std::move(call));
        const std::string label =
            std::string(c.status) + (c.supportsV2 ? " v2" : "") + (c.allowLegacyV1 ? " v1" : "");
        if (c.error) {
            EXPECT_EQ(errorAs<TerminalPairingError>(failed), c.error) << label;
        } else {
            ASSERT_FALSE(failed) << label;
            // The same call again, now looking at its outcome.
            relay.server().clearRequests();
            // The requests were cleared just before, so the count below sees one post for this row
            // and not two.
            EXPECT_EQ(runTask(TerminalPairing::approve(request, account, api, c.allowLegacyV1)), c.outcome)
                << label;
        }
        EXPECT_EQ(postedPlaintext(), c.plaintext) << label;
        // A terminal that is already authorized gives an outcome without a post, so its row
        // expects an empty plaintext and a count of 0.
        EXPECT_EQ(relay.requestsTo("/v1/auth/response").size(), c.plaintext.isEmpty() ? 0u : 1u) << label;
    }

    // The version-2-only approval refuses what the other returns as alreadyAuthorized.
    for (const char* done : {"authorized", "not_found"}) {
        status(done, true);
        EXPECT_EQ(errorAs<TerminalPairingError>(failureOf(TerminalPairing::approve(request, account, api))),
                  TerminalPairingError(TerminalPairingError::alreadyAuthorized))
            << done;
    }
    // This overload has no parameter for allowing the legacy answer, so a terminal without version
    // 2 is always refused.
    status("pending", false);
    EXPECT_EQ(errorAs<TerminalPairingError>(failureOf(TerminalPairing::approve(request, account, api))),
              unsupported("v2_required"));
}

TEST_F(ApproveTest, TheClientsErrorsPassUnchanged) {
    // The status request itself fails, so the approval must end there. The server's status code
    // and error text reach the caller as the client's own error type.
    relay.script("GET", "/v1/auth/request/status", {HttpResponse::json(503, R"({"error":"maintenance"})")});
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(TerminalPairing::approve(request, account, api, true))),
              KivoAPIError::makeHTTP(503, QStringLiteral("maintenance")));
    EXPECT_TRUE(relay.requestsTo("/v1/auth/response").empty());

    status("pending", true);
    // This must come after status(), which scripts a successful reply for the same path.
    relay.script("POST", "/v1/auth/response", {HttpResponse::json(401, R"({"error":"Invalid token"})")});
    EXPECT_EQ(errorAs<KivoAPIError>(failureOf(TerminalPairing::approve(request, account, api))),
              KivoAPIError(KivoAPIError::unauthorized));

    // A request whose key is not a Box public key cannot be sealed for: the sealing's error, nothing posted.
    relay.server().clearRequests();
    // Brings back the successful reply in place of the 401, so the sealing is the only step left
    // that can fail.
    status("pending", true);
    // Only the error's type is checked, not which BoxError it is. The key is one byte short of the
    // 32 that a Box public key has.
    EXPECT_TRUE(errorAs<BoxError>(failureOf(
        TerminalPairing::approve(TerminalPairingRequest{QByteArray(31, 'k')}, account, api, true))));
    EXPECT_TRUE(relay.requestsTo("/v1/auth/response").empty());
}
