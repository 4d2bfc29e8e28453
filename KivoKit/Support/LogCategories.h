#pragma once

// The toolkit's log categories, each defined once, in LogCategories.cpp. The toolkit logs under its own name,
// "dev.vantor.kivokit"; the diagnostics log's event lines keep "dev.vantor.app.diagnostics", the subsystem
// and category the log is specified with, which the relay's other clients log under too.

#include <QLoggingCategory>

namespace KivoKit {

// "dev.vantor.app.diagnostics": each recorded event, and a failed write of the log's file.
Q_DECLARE_LOGGING_CATEGORY(lcDiagnostics)
// "dev.vantor.kivokit.sync": the sync engine and its outbox.
Q_DECLARE_LOGGING_CATEGORY(lcSync)
// "dev.vantor.kivokit.sync.disk": the sync engine's disk cache.
Q_DECLARE_LOGGING_CATEGORY(lcSyncDisk)

} // namespace KivoKit
