#pragma once

#include "KivoKit/Support/Cancellation.h"

#include <QCoroTask>

#include <chrono>

class QNetworkReply;
class QProcess;

namespace KivoKit {

enum class WaitResult {
    finished,  // the reply or process finished by itself
    cancelled, // the token was cancelled; the reply was aborted / the process ended
    timedOut,  // our own timer ran out; the reply was aborted / the process ended
};

// Waits until `reply` finishes. On cancellation or time-out the reply is aborted and the matching result is
// returned (never an exception), so a time-out can be told apart from a cancellation. A zero time-out means
// none. The reply stays owned by the caller.
QCoro::Task<WaitResult> awaitReply(QNetworkReply* reply, CancellationToken token = {},
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// Waits until the started `process` finishes. On cancellation or time-out the process gets a terminate
// request, then the kill signal after `killGrace`, and the call returns once it has ended. A zero time-out
// means none.
QCoro::Task<WaitResult> awaitProcess(QProcess* process, CancellationToken token = {},
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds::zero(),
                                     std::chrono::milliseconds killGrace = std::chrono::seconds(5));

} // namespace KivoKit
