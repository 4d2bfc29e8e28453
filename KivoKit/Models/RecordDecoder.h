#pragma once

// Decoding of the relay server's list replies where one element that does not fit its record costs only that
// element: it is dropped, reported with its position, and the others keep their order.

#include "KivoKit/Models/Decoding.h"
#include "KivoKit/Models/KivoAPILogger.h"

#include <QByteArray>
#include <QList>

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace KivoKit {

// A reply type that decodes itself from a whole reply body and reports each element it drops to the logger.
template <typename T>
concept TolerantResponse = requires(const QByteArray& body, const KivoAPILogger& logger) {
    { T::decode(body, logger) } -> std::same_as<T>;
};

// A record type with `static T fromJson(const nlohmann::json&, const CodingPath&)`.
template <typename T>
concept JsonDecodable = requires(const nlohmann::json& json, const CodingPath& path) {
    { T::fromJson(json, path) } -> std::same_as<T>;
};

namespace RecordDecoder {

// Called with the element's position in the list (dropped elements count too) and why it did not decode.
using FailureHandler = std::function<void(std::int64_t index, const DecodingError& error)>;

// Decodes each blob (the JSON text of one element) as a T; elements that fail are dropped and reported.
// Never fails.
template <JsonDecodable T>
std::vector<T> decodeArray(const QList<QByteArray>& blobs, const FailureHandler& onFailure = {}) {
    std::vector<T> result;
    result.reserve(std::size_t(blobs.size()));
    for (qsizetype i = 0; i < blobs.size(); ++i) {
        try {
            result.push_back(T::fromJson(Json::parseFragment(blobs[i]), CodingPath()));
        } catch (const DecodingError& error) {
            if (onFailure)
                onFailure(std::int64_t(i), error);
        }
    }
    return result;
}

// The list held under `elementsKey` in the body's top-level object, parsed as a whole. Throws DecodingError:
// InvalidJSON when the body is not JSON (a bare scalar included), KeyNotFound ("Missing <key>") when the top
// level is not an object or lacks the key, TypeMismatch ("<key> is not an array") when the member is not an
// array (null included).
const nlohmann::json& elementsOf(const nlohmann::json& body, const std::string& elementsKey);

// Decodes each element of `elements` (an array) as a T, dropping and reporting the ones that fail. The
// elements are read in place rather than written back to text and parsed again one by one; the outcome is the
// same.
template <JsonDecodable T>
std::vector<T> decodeElements(const nlohmann::json& elements, const FailureHandler& onFailure = {}) {
    std::vector<T> result;
    result.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        try {
            result.push_back(T::fromJson(elements[i], CodingPath()));
        } catch (const DecodingError& error) {
            if (onFailure)
                onFailure(std::int64_t(i), error);
        }
    }
    return result;
}

// Parses the body, takes the list under `elementsKey` and decodes it element by element as decodeArray does;
// the index handed to `onFailure` is the element's position in the body's list.
template <JsonDecodable T>
std::vector<T> decodeSkippingInvalid(const QByteArray& body, const std::string& elementsKey,
                                     const FailureHandler& onFailure = {}) {
    const nlohmann::json json = Json::parseDocument(body);
    return decodeElements<T>(elementsOf(json, elementsKey), onFailure);
}

} // namespace RecordDecoder
} // namespace KivoKit
