/*
 * Supplies one shared logger, created on first use, whose callback ignores its line.
 */
#include "KivoKit/Models/KivoAPILogger.h"

namespace KivoKit {

const KivoAPILogger& KivoAPILogger::disabled() {
    static const KivoAPILogger silent([](const QString&) {});
    return silent;
}

} // namespace KivoKit
