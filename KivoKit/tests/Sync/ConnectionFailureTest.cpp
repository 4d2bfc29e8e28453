/*
 * Pins down how a failure is sorted into a connection failure category. Tables feed free-text
 * reasons, URL error codes, API errors and other exceptions to classifyConnectionFailure, and one
 * test takes the raw strings and their JSON form both ways. The tables also fix precedence, since
 * a reason can hold keywords of several categories. What matches no rule is expected to come out
 * as serverUnavailable.
 */
#include "KivoKit/Sync/ConnectionFailure.h"

#include "KivoKit/API/KivoAPIError.h"
#include "KivoKit/HTTP/URLError.h"
#include "KivoKit/Support/Cancellation.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace KivoKit;
using Category = ConnectionFailureCategory;

namespace {

// Compares categories as text, so that a failed check prints a readable word such as "timeout" and
// not a bare enum value.
std::string name(Category category) {
    return rawValue(category).toStdString();
}

} // namespace

TEST(ConnectionFailureCategoryTest, RawValuesAreStableAndOnlyThemselvesConvertBack) {
    // The rows stand in the order of allConnectionFailureCategories, because the loop compares the
    // two by index. The raw strings do not all follow the enumerator names: serverUnavailable is
    // "server-unreachable" and authenticationRequired is "auth-required".
    const std::vector<std::pair<Category, const char*>> expected = {
        {Category::noNetwork, "no-network"},
        {Category::serverUnavailable, "server-unreachable"},
        {Category::dnsFailure, "dns-failure"},
        {Category::tlsFailure, "tls-failure"},
        {Category::timeout, "timeout"},
        {Category::cancelled, "cancelled"},
        {Category::authenticationRequired, "auth-required"},
        {Category::versionIncompatible, "version-incompatible"},
    };
    // Must stop the test on a mismatch: the loop indexes allConnectionFailureCategories up to
    // expected.size() and would read past the end of a shorter list.
    ASSERT_EQ(allConnectionFailureCategories.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto [category, raw] = expected[i];
        EXPECT_EQ(allConnectionFailureCategories[i], category) << "order of allCases at " << i;
        EXPECT_EQ(rawValue(category), QString::fromLatin1(raw));
        EXPECT_EQ(connectionFailureCategoryFromRaw(QString::fromLatin1(raw)), category);
        EXPECT_EQ(toJson(category), nlohmann::json(raw));
        EXPECT_EQ(connectionFailureCategoryFromJson(nlohmann::json(raw)), category);
        // Each category's own raw value, read as a reason, names that category again.
        EXPECT_EQ(classifyConnectionFailure(QString::fromLatin1(raw)), category) << raw;
    }
    // Near misses: a similar word, an enumerator name, a capital letter, the empty string and a
    // trailing space. The match is exact, with no trimming or case folding, unlike the keyword
    // search in reasons.
    for (const char* other : {"server-unavailable", "authenticationRequired", "Timeout", "", "no-network "})
        EXPECT_EQ(connectionFailureCategoryFromRaw(QString::fromLatin1(other)), std::nullopt) << other;
    // The JSON reader throws where the raw-string reader returns nullopt, both for an unknown
    // string and for a value that is not a string.
    EXPECT_THROW(connectionFailureCategoryFromJson(nlohmann::json("serverUnavailable")), DecodingError);
    EXPECT_THROW(connectionFailureCategoryFromJson(nlohmann::json(3)), DecodingError);
}

TEST(ConnectionFailureCategoryTest, ReasonsAreReadByKeywordInRowOrder) {
    // Together the rows fix this precedence: no network, DNS, TLS, time-out, cancelled,
    // authentication, version. "TLS certificate names another DNS host" matches both TLS and DNS
    // and gives dnsFailure; "Cancelled: unauthorized" gives cancelled. Letter case does not
    // matter, and a text without a keyword, the empty one included, gives serverUnavailable.
    const std::vector<std::pair<const char*, Category>> cases = {
        {"Connection Timed Out", Category::timeout},
        {"SSL error: timed out", Category::tlsFailure},      // TLS comes before the time-out
        {"request cancelled: offline", Category::noNetwork}, // no network comes before everything
        {"Unauthorized", Category::authenticationRequired},
        {"Please update your CLI", Category::versionIncompatible},
        {"", Category::serverUnavailable},
        {"connection refused", Category::serverUnavailable},
        {"cancelled DNS lookup", Category::dnsFailure},
        {"TLS certificate names another DNS host", Category::dnsFailure},
        {"certificate check timed out, request cancelled", Category::tlsFailure},
        {"timed out waiting for an unauthorized cancel", Category::timeout},
        {"Cancelled: unauthorized", Category::cancelled},
        {"Unauthorized, please update your CLI", Category::authenticationRequired},
        {"addnsx", Category::dnsFailure}, // a keyword counts inside a longer word
        {"dns failed while offline", Category::noNetwork},
        {"getaddrinfo: Name or service not known", Category::dnsFailure},
        {"CERTIFICATE has expired", Category::tlsFailure},
        {"could not establish a secure connection", Category::tlsFailure},
        {"NSURLErrorTimedOut", Category::timeout},
        {"request timeout after 20s", Category::timeout},
        {"Missing authentication token", Category::authenticationRequired},
        {"unsupported version 0.9", Category::versionIncompatible},
        {"Unsupported agent type: gemini", Category::versionIncompatible},
        {"auth-required but the token timed out", Category::timeout},
    };
    for (const auto& [reason, category] : cases)
        EXPECT_EQ(name(classifyConnectionFailure(QString::fromUtf8(reason))), name(category)) << reason;
}

TEST(ConnectionFailureCategoryTest, URLErrorCodesMapThroughBothErrorTypes) {
    // The code alone decides here. Some groupings are not obvious from the names:
    // resourceUnavailable counts as a time-out, and networkConnectionLost as no network.
    const std::vector<std::pair<int, Category>> cases = {
        {URLError::notConnectedToInternet, Category::noNetwork},
        {URLError::networkConnectionLost, Category::noNetwork},
        {URLError::dataNotAllowed, Category::noNetwork},
        {URLError::internationalRoamingOff, Category::noNetwork},
        {URLError::cannotFindHost, Category::dnsFailure},
        {URLError::dnsLookupFailed, Category::dnsFailure},
        {URLError::secureConnectionFailed, Category::tlsFailure},
        {URLError::serverCertificateUntrusted, Category::tlsFailure},
        {URLError::serverCertificateHasBadDate, Category::tlsFailure},
        {URLError::serverCertificateHasUnknownRoot, Category::tlsFailure},
        {URLError::clientCertificateRejected, Category::tlsFailure},
        {URLError::clientCertificateRequired, Category::tlsFailure},
        {URLError::timedOut, Category::timeout},
        {URLError::resourceUnavailable, Category::timeout},
        {URLError::cancelled, Category::cancelled},
        {URLError::cannotConnectToHost, Category::serverUnavailable},
        {URLError::badServerResponse, Category::serverUnavailable},
        {URLError::unknown, Category::serverUnavailable},
        {-1204, Category::serverUnavailable}, // "not yet valid" is not in the TLS row
    };
    // Each code goes in by three routes: wrapped in an API error, as a plain URLError, and as a
    // URLError inside an exception_ptr. All three must agree, so a caller gets the same category
    // whichever form it holds.
    for (const auto& [code, category] : cases) {
        EXPECT_EQ(name(classifyConnectionFailure(KivoAPIError::makeNetwork(code))), name(category)) << code;
        EXPECT_EQ(name(classifyConnectionFailure(URLError(code))), name(category)) << code;
        EXPECT_EQ(name(classifyConnectionFailure(std::make_exception_ptr(URLError(code)))), name(category))
            << code;
    }
}

TEST(ConnectionFailureCategoryTest, HTTPAndOtherErrorsFollowTheirOwnRules) {
    // A nullopt message builds an HTTP error without text, so that only the status can decide.
    const auto http = [](int status, std::optional<const char*> message) {
        return KivoAPIError::makeHTTP(status,
                                      message ? std::optional(QString::fromUtf8(*message)) : std::nullopt);
    };
    // The status is weighed before the message: 401 stays authenticationRequired even with
    // "unsupported version", and 426 needs no message at all. For 400 the text decides, as
    // "unsupported agent type" falls under the version keywords. The text of a decoding error is
    // not searched, so its "timed out" has no effect.
    const std::vector<std::pair<KivoAPIError, Category>> apiCases = {
        {http(426, std::nullopt), Category::versionIncompatible},
        {http(401, "unsupported version"), Category::authenticationRequired},
        {http(401, std::nullopt), Category::authenticationRequired},
        {http(500, "timed out"), Category::serverUnavailable}, // only the version row applies to HTTP
        {http(403, "offline"), Category::serverUnavailable},
        {http(400, "unsupported agent type"), Category::versionIncompatible},
        {http(503, std::nullopt), Category::serverUnavailable},
        {KivoAPIError(KivoAPIError::unauthorized), Category::authenticationRequired},
        {KivoAPIError::makeDecoding(QStringLiteral("timed out")), Category::serverUnavailable},
        {KivoAPIError(KivoAPIError::invalidURL), Category::serverUnavailable},
        {KivoAPIError(KivoAPIError::invalidResponse), Category::serverUnavailable},
        {KivoAPIError(KivoAPIError::conflictingQuery), Category::serverUnavailable},
    };
    for (const auto& [error, category] : apiCases)
        EXPECT_EQ(name(classifyConnectionFailure(error)), name(category)) << error.what();

    // Errors of other types are not read for keywords; a cancelled caller is not the "cancelled" category.
    EXPECT_EQ(classifyConnectionFailure(std::runtime_error("The request timed out")),
              Category::serverUnavailable);
    EXPECT_EQ(classifyConnectionFailure(CancelledError()), Category::serverUnavailable);
    // A thrown int is no std::exception, and an empty exception_ptr must not be passed to
    // std::rethrow_exception, so both need their own way to the default category.
    EXPECT_EQ(classifyConnectionFailure(std::make_exception_ptr(42)), Category::serverUnavailable);
    EXPECT_EQ(classifyConnectionFailure(std::exception_ptr()), Category::serverUnavailable);
    // The pointer is unpacked to the real error type, so the HTTP status rule still applies behind
    // it.
    EXPECT_EQ(classifyConnectionFailure(std::make_exception_ptr(KivoAPIError::makeHTTP(426, std::nullopt))),
              Category::versionIncompatible);
}
