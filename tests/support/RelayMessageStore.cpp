/*
 * Plays the server side of two message endpoints in memory: each session has a list of messages in
 * rising seq, which a POST appends to and a GET reads in pages. serve() installs handlers that
 * capture this object, so it has to live as long as the relay may call them. Messages from POST
 * bodies and those a test adds directly go through store(), so both share the ids, the numbering
 * and the localId check. A POST also takes at most one queued fault, which settles both whether
 * the batch is stored and what the client gets to see.
 */
#include "RelayMessageStore.h"

#include <QUrlQuery>

#include <algorithm>

namespace VantorTest {

namespace {

using nlohmann::json;

QByteArray messagesPath(const QString& sessionId) {
    return "/v3/sessions/" + sessionId.toUtf8() + "/messages";
}

json receipt(const RelayMessageStore::Stored& message) {
    return json{{"id", message.id.toStdString()},
                {"seq", message.seq},
                {"localId", message.localId.toStdString()},
                {"createdAt", message.createdAt},
                {"updatedAt", message.createdAt}};
}

} // namespace

void RelayMessageStore::serve(const QString& sessionId) {
    // try_emplace leaves an existing list alone, so messages added before serve() are kept.
    m_messages.try_emplace(sessionId);
    m_relay.handle("POST", messagesPath(sessionId),
                   [this, sessionId](const HttpRequest& request) { return post(sessionId, request); });
    m_relay.handle("GET", messagesPath(sessionId),
                   [this, sessionId](const HttpRequest& request) { return page(sessionId, request); });
}

const RelayMessageStore::Stored& RelayMessageStore::add(const QString& sessionId, const QString& content,
                                                        const QString& localId) {
    return store(sessionId, content, localId);
}

// The result refers into the session's vector, so the next message stored there can invalidate it;
// copy whatever is needed longer.
const RelayMessageStore::Stored& RelayMessageStore::store(const QString& sessionId, const QString& content,
                                                          const QString& localId) {
    std::vector<Stored>& list = m_messages[sessionId];
    // An empty localId identifies nothing: such messages are appended each time and never count as
    // repeats.
    if (!localId.isEmpty()) {
        const auto known = std::ranges::find(list, localId, &Stored::localId);
        if (known != list.end())
            return *known;
    }
    Stored message;
    // Ids count across all sessions, seq within one: the first message of one session and then the
    // first of another become m1 and m2, both with seq 1.
    message.id = QStringLiteral("m%1").arg(m_nextId++);
    message.seq = list.empty() ? 1 : list.back().seq + 1;
    message.localId = localId;
    message.content = content;
    // Taken from seq and not from a clock, so runs repeat exactly and times rise with seq: seq 3
    // gives 1700000000003.
    message.createdAt = 1'700'000'000'000 + message.seq;
    list.push_back(message);
    return list.back();
}

const std::vector<RelayMessageStore::Stored>& RelayMessageStore::messages(const QString& sessionId) const {
    // Lets an unknown session yield a reference without inserting an entry for it.
    static const std::vector<Stored> none;
    const auto it = m_messages.find(sessionId);
    return it == m_messages.end() ? none : it->second;
}

int RelayMessageStore::count(const QString& sessionId, const QString& localId) const {
    return int(std::ranges::count(messages(sessionId), localId, &Stored::localId));
}

int RelayMessageStore::posts(const QString& sessionId) const {
    const auto it = m_posts.find(sessionId);
    return it == m_posts.end() ? 0 : it->second;
}

HttpResponse RelayMessageStore::post(const QString& sessionId, const HttpRequest& request) {
    ++m_posts[sessionId];
    std::optional<Fault> fault;
    // The queue is shared by all sessions, and a fault is used up before the body is parsed, so a
    // malformed POST consumes one too.
    if (!m_faults.empty()) {
        fault = m_faults.front();
        m_faults.pop_front();
    }
    const bool commits = !fault || *fault == Fault::commitThenHold || *fault == Fault::commitThenFail ||
                         *fault == Fault::commitThenDrop;
    json body;
    try {
        body = json::parse(request.body.toStdString());
    } catch (const json::exception&) {
        return HttpResponse::json(400, R"({"error":"invalid body"})");
    }
    json receipts = json::array();
    // A fault that stores nothing also skips this check of the batch; its receipt list stays
    // empty.
    if (commits) {
        if (!body.contains("messages") || !body["messages"].is_array())
            return HttpResponse::json(400, R"({"error":"no messages"})");
        for (const json& message : body["messages"]) {
            const QString content = QString::fromStdString(message.value("content", std::string()));
            const QString localId = QString::fromStdString(message.value("localId", std::string()));
            receipts.push_back(receipt(store(sessionId, content, localId)));
        }
    }
    if (rewriteReceipts)
        receipts = rewriteReceipts(std::move(receipts));
    const HttpResponse answer =
        HttpResponse::json(200, QByteArray::fromStdString(json{{"messages", receipts}}.dump()));
    if (!fault)
        return answer;
    switch (*fault) {
    case Fault::hold:
        // The held answer is a 500 because nothing was stored, so releasing it must not report
        // success.
        return HttpResponse::held(HttpResponse::json(500, R"({"error":"not stored"})"));
    case Fault::commitThenHold:
        return HttpResponse::held(answer);
    case Fault::fail:
    // Both cases look the same to the client; only a repeat with the same localId, answered with
    // the stored receipt, avoids a second copy.
    case Fault::commitThenFail:
        return HttpResponse::json(500, R"({"error":"internal"})");
    case Fault::drop:
    case Fault::commitThenDrop:
        return HttpResponse::closeConnection();
    }
    return answer;
}

HttpResponse RelayMessageStore::page(const QString& sessionId, const HttpRequest& request) const {
    const QUrlQuery query(QString::fromUtf8(request.target.mid(request.target.indexOf('?') + 1)));
    const std::int64_t limit = query.hasQueryItem("limit") ? query.queryItemValue("limit").toLongLong() : 100;
    const std::vector<Stored>& all = messages(sessionId);
    std::vector<const Stored*> selected;
    bool hasMore = false;
    // before_seq wins over after_seq. The walk goes from the newest down to get the messages
    // nearest the cursor: with seq 1 to 5, before_seq=5 and limit=2, it takes 4 and 3, sets
    // hasMore on reaching 2, and the reversal returns 3, 4.
    if (query.hasQueryItem("before_seq")) {
        const std::int64_t before = query.queryItemValue("before_seq").toLongLong();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->seq >= before)
                continue;
            if (std::int64_t(selected.size()) == limit) {
                hasMore = true;
                break;
            }
            selected.push_back(&*it);
        }
        std::ranges::reverse(selected);
    } else {
        // A missing after_seq converts to 0, and since seq starts at 1 the page then begins with
        // the first message.
        const std::int64_t after = query.queryItemValue("after_seq").toLongLong();
        for (const Stored& message : all) {
            if (message.seq <= after)
                continue;
            // Tested only once a further match turns up, so a page that exactly uses up the
            // matches leaves hasMore false.
            if (std::int64_t(selected.size()) == limit) {
                hasMore = true;
                break;
            }
            selected.push_back(&message);
        }
    }
    json list = json::array();
    for (const Stored* message : selected) {
        json line{{"id", message->id.toStdString()},
                  {"seq", message->seq},
                  {"content", {{"t", "encrypted"}, {"c", message->content.toStdString()}}},
                  {"createdAt", message->createdAt},
                  {"updatedAt", message->createdAt}};
        if (!message->localId.isEmpty())
            line["localId"] = message->localId.toStdString();
        list.push_back(std::move(line));
    }
    return HttpResponse::json(
        200, QByteArray::fromStdString(json{{"messages", list}, {"hasMore", hasMore}}.dump()));
}

} // namespace VantorTest
