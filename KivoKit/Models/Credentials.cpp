/*
 * Stores an account as a JSON object and restores it, with the raw secret bytes carried as Base64
 * because a JSON string holds text. When reading, bytes first become a JSON value, then fromJson
 * checks token, secret and server URL in that order and stops at the first that fails.
 */
#include "KivoKit/Models/Credentials.h"

#include "KivoKit/Crypto/Base64Coding.h"
#include "KivoKit/Models/Decoding.h"

namespace KivoKit {

nlohmann::json Credentials::toJson() const {
    Json::ObjectWriter writer;
    writer.set("token", token);
    writer.set("secret", Base64Coding::encode(secret, Base64Variant::base64));
    // FullyEncoded percent-encodes, so a space in the path becomes %20, which the strict parse in
    // fromJson accepts.
    writer.set("serverURL", serverURL.toString(QUrl::FullyEncoded));
    return writer.take();
}

QByteArray Credentials::toJsonBytes() const {
    return Json::dump(toJson());
}

Credentials Credentials::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader reader(json, {});
    Credentials credentials;
    credentials.token = reader.requiredString("token");
    const QString secret = reader.requiredString("secret");
    // The Base64 error is turned into a DecodingError, so callers catch one type and the path
    // names the member.
    try {
        credentials.secret = Base64Coding::decode(secret, Base64Variant::base64);
    } catch (const Base64CodingError&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, reader.pathOf("secret"),
                            "Encountered Data is not valid Base64.");
    }
    const QString url = reader.requiredString("serverURL");
    credentials.serverURL = QUrl(url, QUrl::StrictMode);
    if (url.isEmpty() || !credentials.serverURL.isValid())
        throw DecodingError(DecodingError::Kind::dataCorrupted, reader.pathOf("serverURL"),
                            "Invalid URL string.");
    return credentials;
}

Credentials Credentials::fromJsonBytes(const QByteArray& bytes) {
    nlohmann::json json;
    try {
        json = Json::parseDocument(bytes);
    } catch (const DecodingError& error) {
        // The parser's own text quotes the bytes it stopped at, which may be part of the token or secret.
        throw DecodingError(error.kind, error.codingPath, "The given data was not valid JSON.");
    }
    return fromJson(json);
}

} // namespace KivoKit
