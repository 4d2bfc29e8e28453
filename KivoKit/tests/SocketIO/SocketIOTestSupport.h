/*
 * Records what a client raises and drives the Qt event loop until it has been raised. A test
 * attaches a Recorder to its client, starts some work, calls spinUntil with a condition on the
 * recorded names or counts, and then inspects the items. Client events, server events and acks go
 * into one list, so their relative order can be checked too.
 */
#pragma once

#include "KivoKit/Realtime/SocketIO/SocketIOClient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace SocketIOTest {

using KivoKit::SocketIOClientEvent;
using nlohmann::json;

inline const char* nameOf(SocketIOClientEvent event) {
    switch (event) {
    case SocketIOClientEvent::connect:
        return "connect";
    case SocketIOClientEvent::disconnect:
        return "disconnect";
    case SocketIOClientEvent::error:
        return "error";
    case SocketIOClientEvent::reconnect:
        return "reconnect";
    case SocketIOClientEvent::reconnectAttempt:
        return "reconnectAttempt";
    }
    // Reached only by a value outside the enumerators. There is no default label, so a compiler
    // can warn when a new enumerator is not handled.
    return "?";
}

// Everything a client raised, in order: client events under their names above, server events as "on:NAME".
struct Recorded {
    std::string name;
    json items; // an array
};

class Recorder {
public:
    // The handlers capture this, so the recorder must stay at its address and outlive any call the
    // client may still make. Attaching twice would record each event twice.
    void attach(KivoKit::SocketIOClient& client, const std::vector<QString>& serverEvents = {}) {
        for (auto event :
             {SocketIOClientEvent::connect, SocketIOClientEvent::disconnect, SocketIOClientEvent::error,
              SocketIOClientEvent::reconnect, SocketIOClientEvent::reconnectAttempt})
            client.on(event,
                      [this, event](const KivoKit::SocketIOItems& items) { add(nameOf(event), items); });
        for (const auto& name : serverEvents)
            client.on(name, [this, name](const KivoKit::SocketIOItems& items) {
                add("on:" + name.toStdString(), items);
            });
    }

    // The label is copied into the callback, but the recorder is again held by pointer and must
    // outlive the ack.
    KivoKit::SocketIOAckCallback ackInto(std::string label) {
        return [this, label](const KivoKit::SocketIOItems& items) {
            add("ack:" + label, items);
        };
    }

    void add(const std::string& name, const KivoKit::SocketIOItems& items) {
        events.push_back({name, json(items)});
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : events)
            all.push_back(e.name);
        return all;
    }
    int count(const std::string& name) const {
        int n = 0;
        // The comparison yields 0 or 1, which is added to the count.
        for (const auto& e : events)
            n += e.name == name;
        return n;
    }
    // Searches from the newest entry and returns nullptr if there is none. The pointer leads into
    // events, so a later add may invalidate it when the vector grows.
    const Recorded* last(const std::string& name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }

    std::vector<Recorded> events;
};

// Spins the event loop until `condition` holds or `timeout` passes.
inline bool spinUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    // A condition that already holds returns without running any events.
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(1);
    limit.start(timeout);
    loop.exec();
    // Asked again because the loop may have ended through the limit. The condition can thus run
    // once more after it held, so it must not consume anything.
    return condition();
}

// Lets queued work run (deliveries, resumed timers) without waiting for anything in particular.
inline void settle(int rounds = 20) {
    // Handling one event may queue another, so several passes are made; the fixed number keeps
    // this from running on endlessly.
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace SocketIOTest
