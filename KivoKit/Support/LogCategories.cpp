/*
 * Binds each declared logging category to the name that filter rules match.
 */
#include "KivoKit/Support/LogCategories.h"

namespace KivoKit {

Q_LOGGING_CATEGORY(lcDiagnostics, "dev.vantor.app.diagnostics")
Q_LOGGING_CATEGORY(lcSync, "dev.vantor.kivokit.sync")
Q_LOGGING_CATEGORY(lcSyncDisk, "dev.vantor.kivokit.sync.disk")

} // namespace KivoKit
