#pragma once

// The REST client's state and request pipeline, for the API library's own sources and its tests only: the
// request builder (URL, headers, token, one renewal and resend after a 401) and the transport (one recorded
// exchange, the mapping of its outcome onto KivoAPIError, and the decoding rule of each reply type).

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Models/RecordDecoder.h"

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>

namespace KivoKit {

// A reply type for which a successful empty body stands for a valid reply.
template <typename T>
concept EmptyResponse = requires {
    { T::empty() } -> std::same_as<T>;
};

// How the request builder treats an endpoint's path: each "/"-separated piece percent-encoded, or taken as
// the caller already encoded it (checked to hold only what a URL path may).
enum class PathEncoding { encode, preEncoded };

namespace detail {
template <typename T> struct IsOptional : std::false_type {};
template <typename U> struct IsOptional<std::optional<U>> : std::true_type { using Value = U; };
// Logs and throws KivoAPIError::decoding for a JSON reply that did not decode.
[[noreturn]] void failDecoding(const DecodingError& error, const KivoAPILogger& logger,
                               const QString& context);
// Whether an attachment transfer to the URL text `target` may carry the bearer token of `server`: only to
// the server's own origin, that is the same scheme (so never in clear text when the server speaks https),
// the same host text (letter case included, no decoding) and the same port (a scheme's default port equal to
// the same port written out).
bool sameServer(const QString& target, const QUrl& server);
} // namespace detail

class KivoAPIPrivate {
public:
    using Shared = std::shared_ptr<const KivoAPIPrivate>;

    // Exactly one token source: fixed credentials, or a provider (with a refresher when it can renew).
    std::optional<Credentials> credentials;
    QUrl serverURL;
    KivoAPI::TokenProvider tokenProvider;
    KivoAPI::TokenRefresher refresh;
    URLSession session;
    KivoAPILogger logger;

    // One exchange of a finished request: records one "http" event, then fails with unauthorized (401),
    // http (any other status outside 2xx), network (a URLError), invalidResponse (no HTTP reply), or passes
    // CancelledError / URLError(cancelled) on unchanged; a 2xx body is decoded by T's rule (its own tolerant
    // decoder; else T::empty() for a zero-byte body; else JSON, whose failure logs one line and throws
    // decoding).
    template <typename T>
    static QCoro::Task<T> transport(HTTPRequest request, URLSession session, KivoAPILogger logger,
                                    QString decodingContext, CancellationToken token = {}) {
        auto exchange = transportExchange(std::move(request), std::move(session), std::move(token));
        const QByteArray body = co_await std::move(exchange);
        co_return decodeReply<T>(body, logger, decodingContext);
    }

    // The non-decoding half of the transport: the 2xx body.
    static QCoro::Task<QByteArray> transportExchange(HTTPRequest request, URLSession session,
                                                     CancellationToken token = {});

    template <typename T>
    static T decodeReply(const QByteArray& body, const KivoAPILogger& logger, const QString& context) {
        if constexpr (TolerantResponse<T>) {
            return T::decode(body, logger);
        } else {
            if constexpr (EmptyResponse<T>) {
                if (body.isEmpty())
                    return T::empty();
            }
            try {
                const nlohmann::json json = Json::parseFragment(body);
                if constexpr (detail::IsOptional<T>::value) {
                    if (json.is_null())
                        return std::nullopt;
                    return T(detail::IsOptional<T>::Value::fromJson(json, CodingPath()));
                } else {
                    return T::fromJson(json, CodingPath());
                }
            } catch (const DecodingError& error) {
                detail::failDecoding(error, logger, context);
            }
        }
    }

    // method + path below the server URL + query, with an already encoded JSON body. Fails unsent with
    // CancelledError, invalidURL, the token provider's error, or invalidResponse for a token holding CR, LF
    // or NUL (it would forge headers). After a 401, a client that can renew its token renews the refused one
    // once and resends once; the refresh's error replaces unauthorized.
    template <typename T>
    static QCoro::Task<T> request(Shared self, QString method, QString path, QList<QueryItem> query = {},
                                  std::optional<QByteArray> body = std::nullopt,
                                  PathEncoding pathEncoding = PathEncoding::encode,
                                  CancellationToken token = {}) {
        const QString context = method + QLatin1Char(' ') + path;
        auto raw = requestBody(self, std::move(method), std::move(path), std::move(query), std::move(body),
                               pathEncoding, std::move(token));
        const QByteArray reply = co_await std::move(raw);
        co_return decodeReply<T>(reply, self->logger, context);
    }

    // The request builder without the decoding: the body of the 2xx reply.
    static QCoro::Task<QByteArray> requestBody(Shared self, QString method, QString path,
                                               QList<QueryItem> query, std::optional<QByteArray> body,
                                               PathEncoding pathEncoding, CancellationToken token);

    // The token of the attachment transfers, if any.
    static QCoro::Task<std::optional<QString>> transferToken(Shared self, CancellationToken token);
};

} // namespace KivoKit
