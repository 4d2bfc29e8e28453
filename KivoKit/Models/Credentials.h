#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace KivoKit {

// One signed-in account: the bearer token, the 32-byte account secret (not checked here) and the relay
// server's base URL. There is deliberately no debug output for it: the token and the secret must not reach a
// log.
struct Credentials {
    QString token;
    QByteArray secret;
    QUrl serverURL;

    // {"token", "secret" (standard Base64), "serverURL" (absolute URL text)}.
    nlohmann::json toJson() const;
    QByteArray toJsonBytes() const;
    // Throws DecodingError: a missing or mistyped key, a "secret" that is not Base64, a "serverURL" that is
    // not a URL. The error texts never quote the values.
    static Credentials fromJson(const nlohmann::json& json);
    static Credentials fromJsonBytes(const QByteArray& bytes);

    friend bool operator==(const Credentials&, const Credentials&) = default;
};

} // namespace KivoKit
