#pragma once

#include <QString>

namespace KivoKit {

// Whether a text is a pairing code: exactly six user-perceived characters, each starting with a numeric
// scalar (so Arabic-Indic or full-width digits pass as well as ASCII ones). Both sides of pairing, the
// terminal that shows the code and the phone that types it, hold codes to this one rule.
bool isPairingCode(const QString& code);

} // namespace KivoKit
