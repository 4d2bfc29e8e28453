#pragma once

// Sorts a failure of the toolkit's network work into one of eight user-facing categories. The raw values are
// stable identifiers that a user interface maps to its own messages.

#include "KivoKit/Models/Decoding.h"

#include <QString>

#include <array>
#include <exception>
#include <optional>

namespace KivoKit {

enum class ConnectionFailureCategory {
    noNetwork,              // "no-network"
    serverUnavailable,      // "server-unreachable"
    dnsFailure,             // "dns-failure"
    tlsFailure,             // "tls-failure"
    timeout,                // "timeout"
    cancelled,              // "cancelled"
    authenticationRequired, // "auth-required"
    versionIncompatible,    // "version-incompatible"
};

inline constexpr std::array<ConnectionFailureCategory, 8> allConnectionFailureCategories = {
    ConnectionFailureCategory::noNetwork,
    ConnectionFailureCategory::serverUnavailable,
    ConnectionFailureCategory::dnsFailure,
    ConnectionFailureCategory::tlsFailure,
    ConnectionFailureCategory::timeout,
    ConnectionFailureCategory::cancelled,
    ConnectionFailureCategory::authenticationRequired,
    ConnectionFailureCategory::versionIncompatible,
};

QString rawValue(ConnectionFailureCategory category);
// Exact match of a raw value, else none (a case name such as "authenticationRequired" is not one).
std::optional<ConnectionFailureCategory> connectionFailureCategoryFromRaw(const QString& raw);

// JSON form: the raw value text. Decoding any other text throws DecodingError.
ConnectionFailureCategory connectionFailureCategoryFromJson(const nlohmann::json& json,
                                                            const CodingPath& path = {});
nlohmann::json toJson(ConnectionFailureCategory category);

// By keywords of the lower-cased reason, first matching row wins (no network, DNS, TLS, time-out,
// cancellation, authentication, version); a reason that matches none is serverUnavailable.
ConnectionFailureCategory classifyConnectionFailure(const QString& rawReason);

// KivoAPIError and URLError by their codes and statuses; an HTTP error other than 426 and 401 is
// versionIncompatible only when its message says so. Every other error, a cancellation of the caller
// (CancelledError) included, is serverUnavailable.
ConnectionFailureCategory classifyConnectionFailure(const std::exception& error);
// The same for a caught exception of any type; one that is not a std::exception is serverUnavailable.
ConnectionFailureCategory classifyConnectionFailure(const std::exception_ptr& error);

} // namespace KivoKit
