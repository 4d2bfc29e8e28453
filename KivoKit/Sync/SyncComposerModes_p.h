#pragma once

// Composer modes: a session's permission mode, model and effort live in its encrypted metadata, which every
// client and the agent itself read and write. A change rewrites that document against the version it was read
// at, through the realtime transport; after a version mismatch the changes still needed are made on the
// server's newer document, at most twice. A success is applied to the account mirror at once. Private to the
// sync library and its tests.

#include "KivoKit/Models/AgentModes.h"
#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace KivoKit {

class SyncAccountMirror;
class SyncRealtimeTransport;

class SyncComposerModes {
public:
    // `mirror` must outlive the composer.
    SyncComposerModes(SyncAccountMirror& mirror, std::shared_ptr<SyncRealtimeTransport> realtime,
                      CancellationToken lifetime);

    // True when the server stored a document and the mirror took it (the summaries are then due); false
    // when the server's newer document already held every requested value, or the session went meanwhile.
    // Throws SyncError::sessionUnavailable without the session's record or keys, when the server refuses,
    // after a third mismatch, and, sending nothing more, when a document cannot be opened; CancelledError
    // when the coordinator ended while a request was in flight.
    QCoro::Task<bool> setModes(QString sessionId, SessionAgentModes modes);

private:
    SyncAccountMirror& m_mirror;
    const std::shared_ptr<SyncRealtimeTransport> m_realtime;
    const CancellationToken m_lifetime;
};

} // namespace KivoKit
