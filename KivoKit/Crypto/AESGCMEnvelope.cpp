/*
 * Seals and opens byte arrays with AES-256-GCM through OpenSSL's EVP interface, taking nonces from
 * libsodium. Both directions check their arguments first, then borrow this thread's context, give
 * it the key and nonce of the call and pass the data through update. A result is returned only
 * when the whole chain of EVP steps has succeeded.
 */
#include "KivoKit/Crypto/AESGCMEnvelope.h"

#include "KivoKit/Crypto/Sodium.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <memory>

namespace KivoKit {

namespace {

constexpr int kKeyBytes = 32;

// The cipher is fetched once and each thread keeps one context per direction: a fetch and a context
// allocation per call cost more than sealing a small document.
const EVP_CIPHER* aes256gcm() {
    // Initialising a local static is thread-safe, so simultaneous first calls still fetch once.
    // The cipher is not freed, as the contexts of all threads are set up from it.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// A context of this thread for one direction, already set up with the cipher; null if OpenSSL fails.
EVP_CIPHER_CTX* threadContext(bool encrypting) {
    // Each thread has its own pair, so no lock is needed; the deleter frees them when the thread
    // ends.
    thread_local Context sealer;
    thread_local Context opener;
    Context& slot = encrypting ? sealer : opener;
    if (!slot) {
        Context ctx(EVP_CIPHER_CTX_new());
        const EVP_CIPHER* cipher = aes256gcm();
        if (!ctx || !cipher ||
            EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypting, nullptr) != 1)
            return nullptr;
        // Stored only after the set-up has succeeded, so a half-prepared context is never kept and
        // the next call tries again.
        slot = std::move(ctx);
    }
    return slot.get();
}

const unsigned char* u8(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* u8(char* p) {
    return reinterpret_cast<unsigned char*>(p);
}

// EVP lengths are int: feed large inputs in pieces.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, qsizetype size,
            bool encrypting) {
    // 2^30 bytes fits in an int. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty
    // one makes no EVP call and counts as success.
    constexpr qsizetype chunk = qsizetype(1) << 30;
    while (size > 0) {
        const int n = int(std::min(size, chunk));
        int written = 0;
        const int ok = encrypting ? EVP_EncryptUpdate(ctx, out, &written, in, n)
                                  : EVP_DecryptUpdate(ctx, out, &written, in, n);
        if (ok != 1 || written != n)
            return false;
        out += n;
        in += n;
        size -= n;
    }
    return true;
}

} // namespace

QByteArray AESGCMEnvelope::encrypt(const QByteArray& json, const QByteArray& key) {
    detail::ensureSodium();
    if (key.size() != kKeyBytes)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidKey);

    // For 10 bytes of JSON this is 39 bytes: version at 0, nonce at 1 to 12, ciphertext at 13 to
    // 22, tag at 23 to 38.
    QByteArray out(overhead + json.size(), Qt::Uninitialized);
    char* p = out.data();
    p[0] = version;
    unsigned char* nonce = u8(p + 1);
    unsigned char* cipherText = nonce + nonceByteCount;
    unsigned char* tag = cipherText + json.size();
    // Each call needs a fresh nonce: using one twice with the same key breaks both the secrecy and
    // the authentication of GCM.
    randombytes_buf(nonce, nonceByteCount);

    EVP_CIPHER_CTX* ctx = threadContext(true);
    int finalBytes = 0;
    // The null cipher argument keeps the one already set, while key and nonce replace those of the
    // previous call. The tag exists only after the final step, so it is fetched last.
    const bool ok = ctx && EVP_EncryptInit_ex2(ctx, nullptr, u8(key.constData()), nonce, nullptr) == 1 &&
                    update(ctx, cipherText, u8(json.constData()), json.size(), true) &&
                    EVP_EncryptFinal_ex(ctx, tag, &finalBytes) == 1 && finalBytes == 0 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagByteCount, tag) == 1;
    if (!ok)
        throw AESGCMPrimitiveError();
    return out;
}

QByteArray AESGCMEnvelope::decrypt(const QByteArray& data, const QByteArray& key) {
    detail::ensureSodium();
    if (key.size() != kKeyBytes)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidKey);
    // Must come before the version byte is read and before plainSize is computed, which would be
    // negative for shorter data.
    if (data.size() < overhead)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::invalidBundle);
    if (data.at(0) != version)
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::unsupportedVersion);

    const unsigned char* nonce = u8(data.constData() + 1);
    const unsigned char* cipherText = nonce + nonceByteCount;
    const qsizetype plainSize = data.size() - overhead;
    // EVP's tag setter takes a non-const buffer; it only reads it.
    unsigned char tag[tagByteCount];
    memcpy(tag, cipherText + plainSize, tagByteCount);

    QByteArray plain(plainSize, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = threadContext(false);
    int finalBytes = 0;
    // update writes plaintext before anything has been verified. The tag must be set before the
    // final step, because that is where it is compared.
    const bool ok = ctx && EVP_DecryptInit_ex2(ctx, nullptr, u8(key.constData()), nonce, nullptr) == 1 &&
                    update(ctx, u8(plain.data()), cipherText, plainSize, false) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagByteCount, tag) == 1 &&
                    EVP_DecryptFinal_ex(ctx, u8(plain.data()) + plainSize, &finalBytes) == 1;
    // A null context or another OpenSSL failure is reported in the same way as a wrong tag.
    if (!ok) {
        // Never hand out unauthenticated plaintext, not even in freed memory.
        sodium_memzero(plain.data(), size_t(plain.size()));
        throw AESGCMEnvelopeError(AESGCMEnvelopeError::authenticationFailed);
    }
    return plain;
}

} // namespace KivoKit
