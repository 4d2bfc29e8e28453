#pragma once

// Checks that a server URL answers as a relay server of this kind: a GET of the URL itself must answer with a
// 2xx status whose first 200 bytes name "Kivo".

#include "KivoKit/HTTP/URLSession.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>
#include <QUrl>

#include <chrono>
#include <exception>
#include <string>

namespace KivoKit {

struct ServerConnectivityError : std::exception {
    enum class Case {
        unreachable,   // the request failed; urlErrorCode carries the URLError code
        badStatus,     // the answer's status is outside 200-299; status carries it
        notKivoServer, // no HTTP answer, or "Kivo" is not in its first 200 bytes
    };
    using enum Case;

    explicit ServerConnectivityError(Case kind);
    static ServerConnectivityError makeUnreachable(int urlErrorCode);
    static ServerConnectivityError makeBadStatus(int status);

    Case kind;
    int urlErrorCode = 0;
    int status = 0;

    const char* what() const noexcept override { return m_text.c_str(); }
    friend bool operator==(const ServerConnectivityError& a, const ServerConnectivityError& b) {
        return a.kind == b.kind && a.urlErrorCode == b.urlErrorCode && a.status == b.status;
    }

private:
    void describe();
    std::string m_text;
};

class ServerConnectivity {
public:
    static constexpr std::chrono::milliseconds probeRequestTimeout{std::chrono::seconds(8)};
    static constexpr std::chrono::milliseconds checkTimeout{std::chrono::seconds(60)};
    static constexpr int inspectedBytes = 200;

    explicit ServerConnectivity(URLSession session);

    // A new session on every call, sharing nothing with others: no cache, no cookies, no stored
    // credentials, and an 8-second request time-out.
    static URLSession probeSession();

    const URLSession& session() const { return m_session; }

    // GET of `url` as given, carrying only "X-Kivo-Client". Returns when the answer is 2xx and its first 200
    // bytes, read as UTF-8 (invalid UTF-8 counts as empty), contain "Kivo" (case-sensitive). Throws
    // ServerConnectivityError, or CancelledError when `token` is cancelled.
    QCoro::Task<void> check(QUrl url, CancellationToken token = {}) const;

private:
    URLSession m_session;
};

} // namespace KivoKit
