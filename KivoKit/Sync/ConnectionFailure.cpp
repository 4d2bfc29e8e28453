/*
 * Maps a failure, given as a reason text, an exception or an exception_ptr, to one category, and
 * converts categories to and from their raw text and JSON. The exception_ptr overload rethrows to
 * reach the std::exception one, which tells API and URL errors apart by their dynamic type. URL
 * codes go through one switch, whether they come bare or inside an API error, while HTTP messages
 * go back through the keyword table. Whatever no rule recognises ends as serverUnavailable, so
 * classifying always yields a category.
 */
#include "KivoKit/Sync/ConnectionFailure.h"

#include "KivoKit/API/KivoAPIError.h"
#include "KivoKit/HTTP/URLError.h"

#include <QStringList>

#include <vector>

namespace KivoKit {

namespace {

using Category = ConnectionFailureCategory;

struct KeywordRow {
    Category category;
    QStringList keywords;
};

// Tested in this order: a reason that names two conditions takes the earlier row.
const std::vector<KeywordRow>& keywordRows() {
    // Keywords must be lower case, since they are compared with a lower-cased reason; one with a
    // capital would never match. Each category's own raw value also lands in its own row or, for
    // "server-unreachable", in none, so a raw value passed as a reason classifies back to its
    // category.
    static const std::vector<KeywordRow> rows = {
        {Category::noNetwork, {QStringLiteral("no-network"), QStringLiteral("offline")}},
        {Category::dnsFailure,
         {QStringLiteral("dns"), QStringLiteral("cannot find host"),
          QStringLiteral("name or service not known")}},
        {Category::tlsFailure,
         {QStringLiteral("tls"), QStringLiteral("ssl"), QStringLiteral("certificate"),
          QStringLiteral("secure connection")}},
        {Category::timeout,
         {QStringLiteral("timedout"), QStringLiteral("timed out"), QStringLiteral("timeout")}},
        {Category::cancelled, {QStringLiteral("cancel")}},
        {Category::authenticationRequired,
         {QStringLiteral("auth-required"), QStringLiteral("invalid authentication token"),
          QStringLiteral("missing authentication token"), QStringLiteral("unauthorized")}},
        {Category::versionIncompatible,
         {QStringLiteral("version-incompatible"), QStringLiteral("unsupported version"),
          QStringLiteral("incompatible"), QStringLiteral("update your cli"),
          QStringLiteral("unsupported agent type")}},
    };
    return rows;
}

bool isNoNetwork(int code) {
    return code == URLError::notConnectedToInternet || code == URLError::networkConnectionLost ||
           code == URLError::dataNotAllowed || code == URLError::internationalRoamingOff;
}

Category classifyURLCode(int code) {
    if (isNoNetwork(code))
        return Category::noNetwork;
    switch (code) {
    case URLError::cannotFindHost:
    case URLError::dnsLookupFailed:
        return Category::dnsFailure;
    case URLError::secureConnectionFailed:
    case URLError::serverCertificateUntrusted:
    case URLError::serverCertificateHasBadDate:
    case URLError::serverCertificateHasUnknownRoot:
    case URLError::clientCertificateRejected:
    case URLError::clientCertificateRequired:
        return Category::tlsFailure;
    // A resource reported as unavailable shares the time-out category instead of falling to the
    // default below.
    case URLError::timedOut:
    case URLError::resourceUnavailable:
        return Category::timeout;
    case URLError::cancelled:
        return Category::cancelled;
    default:
        return Category::serverUnavailable;
    }
}

Category classifyAPIError(const KivoAPIError& error) {
    switch (error.kind) {
    case KivoAPIError::network:
        return classifyURLCode(error.urlErrorCode);
    // The two statuses are decided before the message is looked at, so a 401 whose text says
    // "unsupported version" stays authenticationRequired. For other statuses a 400 with "Please
    // update your CLI" gives versionIncompatible, and a missing message matches no row. Rows
    // tested before the version row still win: "unauthorized: unsupported version" classifies as
    // authentication, which is not the version category, so the answer is serverUnavailable.
    case KivoAPIError::http:
        if (error.status == 426)
            return Category::versionIncompatible;
        if (error.status == 401)
            return Category::authenticationRequired;
        // Only the version row speaks for an HTTP answer: a 500 saying "timed out" is the server's trouble.
        return classifyConnectionFailure(error.message.value_or(QString())) == Category::versionIncompatible
                   ? Category::versionIncompatible
                   : Category::serverUnavailable;
    case KivoAPIError::unauthorized:
        return Category::authenticationRequired;
    // These kinds are listed without a default label, so a compiler that warns about unhandled
    // enumerators points here when a kind is added.
    case KivoAPIError::decoding:
    case KivoAPIError::invalidURL:
    case KivoAPIError::invalidResponse:
    case KivoAPIError::conflictingQuery:
        break;
    }
    return Category::serverUnavailable;
}

} // namespace

QString rawValue(ConnectionFailureCategory category) {
    switch (category) {
    case Category::noNetwork:
        return QStringLiteral("no-network");
    // Leaves the switch for the return at the end, which also gives a value outside the
    // enumeration a defined text.
    case Category::serverUnavailable:
        break;
    case Category::dnsFailure:
        return QStringLiteral("dns-failure");
    case Category::tlsFailure:
        return QStringLiteral("tls-failure");
    case Category::timeout:
        return QStringLiteral("timeout");
    case Category::cancelled:
        return QStringLiteral("cancelled");
    case Category::authenticationRequired:
        return QStringLiteral("auth-required");
    case Category::versionIncompatible:
        return QStringLiteral("version-incompatible");
    }
    return QStringLiteral("server-unreachable");
}

std::optional<ConnectionFailureCategory> connectionFailureCategoryFromRaw(const QString& raw) {
    // Searching through rawValue() keeps both directions on one table of texts. A new category
    // must also be added to allConnectionFailureCategories, or toJson() would write a text that
    // cannot be read back.
    for (Category category : allConnectionFailureCategories)
        if (rawValue(category) == raw)
            return category;
    return std::nullopt;
}

ConnectionFailureCategory connectionFailureCategoryFromJson(const nlohmann::json& json,
                                                            const CodingPath& path) {
    const QString raw = Json::readString(json, path);
    if (auto category = connectionFailureCategoryFromRaw(raw))
        return *category;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                        "Cannot initialize ConnectionFailureCategory from invalid String value " +
                            raw.toStdString());
}

nlohmann::json toJson(ConnectionFailureCategory category) {
    return Json::text(rawValue(category));
}

ConnectionFailureCategory classifyConnectionFailure(const QString& rawReason) {
    // QString::toLower is the full Unicode mapping and ignores the locale.
    const QString lowered = rawReason.toLower();
    // Keywords match anywhere in the reason, even inside a longer word. "TLS handshake timed out"
    // becomes "tls handshake timed out" and stops at the TLS row, before the time-out row is
    // reached.
    for (const KeywordRow& row : keywordRows())
        for (const QString& keyword : row.keywords)
            if (lowered.contains(keyword))
                return row.category;
    return Category::serverUnavailable;
}

ConnectionFailureCategory classifyConnectionFailure(const std::exception& error) {
    if (const auto* api = dynamic_cast<const KivoAPIError*>(&error))
        return classifyAPIError(*api);
    if (const auto* url = dynamic_cast<const URLError*>(&error))
        return classifyURLCode(url->code);
    return Category::serverUnavailable;
}

ConnectionFailureCategory classifyConnectionFailure(const std::exception_ptr& error) {
    // std::rethrow_exception() requires a non-null pointer, so the empty one is answered first.
    if (!error)
        return Category::serverUnavailable;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        // Caught by reference, the exception keeps its dynamic type, which the casts in the
        // std::exception overload depend on.
        return classifyConnectionFailure(caught);
    } catch (...) {
        return Category::serverUnavailable;
    }
}

} // namespace KivoKit
