/*
 * Locates the list inside a parsed reply body and returns it by reference, so the body must
 * outlive the result.
 */
#include "KivoKit/Models/RecordDecoder.h"

namespace KivoKit::RecordDecoder {

const nlohmann::json& elementsOf(const nlohmann::json& body, const std::string& elementsKey) {
    // find runs only on an object; other bodies take the missing-key error.
    auto it = body.is_object() ? body.find(elementsKey) : body.end();
    if (!body.is_object() || it == body.end())
        throw DecodingError(DecodingError::Kind::keyNotFound, {}, "Missing " + elementsKey);
    if (!it->is_array())
        throw DecodingError(DecodingError::Kind::typeMismatch, {}, elementsKey + " is not an array");
    return *it;
}

} // namespace KivoKit::RecordDecoder
