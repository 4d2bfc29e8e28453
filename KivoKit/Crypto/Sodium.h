#pragma once

#include <QByteArray>

namespace KivoKit::detail {

// Initialises libsodium once per process, thread-safely; cheap on later calls. Every entry point of the
// crypto layer calls it before touching the library.
void ensureSodium();

// Zeroes a byte array's buffer when no other copy shares it (wiping a shared buffer would corrupt the
// other copies). Used on key material that is no longer needed.
void wipeIfUnshared(QByteArray& bytes);

} // namespace KivoKit::detail
