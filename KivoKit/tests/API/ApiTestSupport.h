#pragma once

#include "KivoKit/API/KivoAPI.h"
#include "KivoKit/Diagnostics/KivoDiagnostics.h"

#include "CoroutineTest.h"
#include "FakeRelay.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace ApiTest {

// Keeps the shared diagnostics log out of the user's own data folder: set before its first use.
class IsolatedDataHome : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
        KivoKit::KivoDiagnostics::shared();
    }

private:
    QTemporaryDir m_dir;
};

inline KivoKit::URLSession
loopbackSession(std::chrono::milliseconds timeout = KivoKit::URLSession::defaultRequestTimeout,
                KivoKit::Clock* clock = nullptr) {
    KivoKit::URLSession session(timeout, clock);
    session.manager()->setProxy(QNetworkProxy::NoProxy);
    return session;
}

inline KivoKit::Credentials credentialsFor(const QUrl& server,
                                           const QString& token = QStringLiteral("token-0")) {
    return KivoKit::Credentials{token, QByteArray(32, '\x07'), server};
}

inline std::vector<KivoKit::KivoDiagnosticEvent> httpEvents() {
    std::vector<KivoKit::KivoDiagnosticEvent> result;
    for (const auto& event : KivoKit::KivoDiagnostics::shared().events())
        if (event.kind == QLatin1String("http"))
            result.push_back(event);
    return result;
}

// Runs the task and returns the exception it ended with (rethrown as a std::exception_ptr), or null.
template <typename T> std::exception_ptr failureOf(QCoro::Task<T> task) {
    try {
        VantorTest::runTask(std::move(task));
    } catch (const VantorTest::WatchdogExpired&) {
        throw;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A HEAD exchange of its own, carrying `token` as the bearer token when there is one.
inline QCoro::Task<KivoKit::HTTPResponse> headExchange(KivoKit::URLSession session, QUrl url,
                                                       std::optional<QString> token = std::nullopt) {
    KivoKit::HTTPRequest request;
    request.url = url;
    request.method = QStringLiteral("HEAD");
    if (token)
        request.setCredentialHeader("Authorization", "Bearer " + token->toUtf8());
    auto exchange = KivoKit::performExchange(std::move(request), std::move(session));
    co_return co_await std::move(exchange);
}

template <typename E> std::optional<E> errorAs(std::exception_ptr failure) {
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace ApiTest
