#include "KivoKit/Crypto/Sodium.h"

#include <sodium.h>

#include <cstdlib>

namespace KivoKit::detail {

void ensureSodium() {
    // A function-local static is initialised exactly once, even when threads race here.
    static const bool ready = [] {
        if (sodium_init() < 0)
            std::abort(); // no usable random source: nothing in the crypto layer can work safely
        return true;
    }();
    (void)ready;
}

void wipeIfUnshared(QByteArray& bytes) {
    if (bytes.isEmpty() || !bytes.isDetached())
        return;
    sodium_memzero(bytes.data(), size_t(bytes.size()));
}

} // namespace KivoKit::detail
