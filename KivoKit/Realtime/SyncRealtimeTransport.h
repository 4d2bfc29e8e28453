#pragma once

// The realtime channel as the sync engine sees it. `KivoRealtime` is the real one; the sync engine's tests use
// a scripted fake. Everything runs on the event-loop thread of the object that offers it.

#include "KivoKit/Crypto/SessionEncryptor.h"
#include "KivoKit/Realtime/RealtimeEvent.h"
#include "KivoKit/Realtime/RealtimeRecords.h"
#include "KivoKit/Support/AsyncChannel.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>

namespace KivoKit {

class SyncRealtimeTransport {
public:
    virtual ~SyncRealtimeTransport() = default;

    // Start a connection unless one is connecting or connected; returns without waiting for the network.
    virtual QCoro::Task<void> connect() = 0;
    // End the connection, fail pending calls and finish both streams.
    virtual QCoro::Task<void> disconnect() = 0;
    // Record the app as active or in the background and tell the server when connected.
    virtual QCoro::Task<void> setAppState(bool active) = 0;

    // A new subscriber stream each call; nothing is replayed, so subscribe before connecting.
    virtual AsyncSubscription<RealtimeConnectionState> connectionStates() = 0;
    virtual AsyncSubscription<RealtimeEvent> eventStream() = 0;

    // Encrypted procedure calls addressed to one session or machine: `paramsJson` is sealed with `encryptor`,
    // the answer comes back opened. Throw on a refused, failed or unanswered call.
    virtual QCoro::Task<QByteArray> sessionRPC(QString sessionId, QString method, QString paramsJson,
                                               std::shared_ptr<const SessionEncryptor> encryptor) = 0;
    virtual QCoro::Task<QByteArray> machineRPC(QString machineId, QString method, QString paramsJson,
                                               std::shared_ptr<const SessionEncryptor> encryptor) = 0;
    // A session metadata change made against the version the caller last saw.
    virtual QCoro::Task<RealtimeMetadataUpdate> updateSessionMetadata(QString sessionId,
                                                                      std::int64_t expectedVersion,
                                                                      QString encryptedMetadata) = 0;
};

} // namespace KivoKit
