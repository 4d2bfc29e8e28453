#pragma once

// The message side of the fake relay for chosen sessions: POST "/v3/sessions/<id>/messages" stores a batch
// and answers its receipts, GET "/v3/sessions/<id>/messages" pages the stored messages by "after_seq" /
// "before_seq" and "limit". Like the real server it stores one message per (session, localId): a repeat of a
// known localId is answered with the stored message's receipt and stores nothing. Faults can be queued per
// POST: hold the answer, store and then fail or drop the connection, or fail without storing.

#include "FakeRelay.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace VantorTest {

class RelayMessageStore {
public:
    struct Stored {
        QString id;
        std::int64_t seq = 0;
        QString localId;
        QString content; // the Base64 ciphertext, as sent
        std::int64_t createdAt = 0;
    };

    // What one POST does, in the order queued; without a queued fault it stores and answers.
    enum class Fault {
        hold,           // receives, stores nothing, answers only on FakeRelay::releaseHeld()
        commitThenHold, // stores, answers only on FakeRelay::releaseHeld()
        fail,           // answers 500, stores nothing
        commitThenFail, // stores, answers 500
        drop,           // closes the connection, stores nothing
        commitThenDrop, // stores, closes the connection
    };

    explicit RelayMessageStore(FakeRelay& relay) : m_relay(relay) {}

    // Starts answering the message endpoints of the session.
    void serve(const QString& sessionId);
    void queueFault(Fault fault) { m_faults.push_back(fault); }

    // Rewrites the receipt list of every answer (to drop some or add strays); the store is unchanged.
    std::function<nlohmann::json(nlohmann::json receipts)> rewriteReceipts;

    // A message stored directly, as another client's or the agent's.
    const Stored& add(const QString& sessionId, const QString& content, const QString& localId = {});
    const std::vector<Stored>& messages(const QString& sessionId) const;
    int count(const QString& sessionId, const QString& localId) const;
    int posts(const QString& sessionId) const;

private:
    HttpResponse post(const QString& sessionId, const HttpRequest& request);
    HttpResponse page(const QString& sessionId, const HttpRequest& request) const;
    const Stored& store(const QString& sessionId, const QString& content, const QString& localId);

    FakeRelay& m_relay;
    std::deque<Fault> m_faults;
    std::map<QString, std::vector<Stored>> m_messages;
    std::map<QString, int> m_posts;
    std::int64_t m_nextId = 1;
};

} // namespace VantorTest
