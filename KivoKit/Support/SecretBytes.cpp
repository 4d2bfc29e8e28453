/*
 * Makes random key buffers and zeroes key material before its memory is let go. Destruction and
 * move assignment both go through wipe(), which leaves the work to wipeSecret(). take() and moving
 * out empty the source, so its own later wipe finds nothing to zero.
 */
#include "KivoKit/Support/SecretBytes.h"

#include <sodium.h>

#include <cstdlib>
#include <utility>

namespace KivoKit {

namespace {

void ensureRandomSource() {
    static const bool ready = [] {
        if (sodium_init() < 0)
            std::abort(); // no usable random source: no key may be made
        return true;
    }();
    (void)ready;
}

} // namespace

SecretBytes::SecretBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}

SecretBytes::~SecretBytes() {
    wipe();
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::exchange(other.m_bytes, {})) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // Without this the old key's buffer would be let go unzeroed; the self check keeps a
        // self-move from wiping the key it should keep.
        wipe();
        m_bytes = std::exchange(other.m_bytes, {});
    }
    return *this;
}

SecretBytes SecretBytes::random(qsizetype size) {
    ensureRandomSource();
    QByteArray bytes(size, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return SecretBytes(std::move(bytes));
}

QByteArray SecretBytes::take() {
    return std::exchange(m_bytes, {});
}

void SecretBytes::wipe() {
    wipeSecret(m_bytes);
}

void wipeSecret(QByteArray& bytes) {
    // isDetached() is asked before data(): on a shared buffer the non-const data() would first
    // make a private copy, and the zeroing would hit that copy.
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipeSecret(std::string& text) {
    sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipeSecret(QString& text) {
    if (!text.isEmpty() && text.isDetached())
        sodium_memzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace KivoKit
