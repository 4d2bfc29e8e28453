#pragma once

// The redirect rule of performExchange, for the HTTP library's own sources and its tests only.

#include "KivoKit/HTTP/URLSession.h"

#include <QByteArray>

#include <optional>

namespace KivoKit::detail {

// The request that a reply of `status` with the Location header `location` asks for after `request`, or none
// when the reply stands as the answer: a status that is not followed, no usable location, or a hop the
// contract of performExchange refuses. The hop limit is the caller's to count.
std::optional<HTTPRequest> redirectedRequest(const HTTPRequest& request, int status,
                                             const QByteArray& location);

} // namespace KivoKit::detail
