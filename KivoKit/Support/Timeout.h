#pragma once

#include "KivoKit/Support/Cancellation.h"
#include "KivoKit/Support/Clock.h"

#include <QCoroTask>

#include <functional>

namespace KivoKit {

// Returns when `operation` has finished (by returning or by throwing) or when `timeout` has passed on
// `clock`, whichever comes first. When the time-out wins, the token handed to the operation is cancelled
// and the operation is not waited for: it must not touch what the caller owns after that. True when the
// operation finished in time.
QCoro::Task<bool> runWithTimeout(Clock& clock, Clock::Duration timeout,
                                 std::function<QCoro::Task<void>(CancellationToken)> operation);

} // namespace KivoKit
