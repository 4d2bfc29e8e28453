// Seal+open throughput of the toolkit's symmetric envelopes next to the raw library calls they wrap, in one
// run. The raw cases do the same work a caller would (fresh random nonce, one reusable context, a caller
// buffer), so the ratio shows the wrapper's own cost.

#include "KivoKit/Crypto/AESGCMEnvelope.h"
#include "KivoKit/Crypto/SecretBox.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <QByteArray>

#include <cstdlib>
#include <vector>

namespace {

// Qt::Uninitialized skips the zero fill because randombytes_buf overwrites all n bytes straight
// away. libsodium must be initialised first, which main does before any benchmark runs.
QByteArray randomBytes(qsizetype n) {
    QByteArray bytes(n, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(n));
    return bytes;
}

// Call it after the timing loop, when iterations() holds the final count. With an argument of
// 1024, each iteration counts as 2048 bytes.
void setBytes(benchmark::State& state) {
    // One seal and one open of the plaintext per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

// Key and plaintext are made once, outside the timed loop, so only the two envelope calls and the
// handling of their results are measured.
void BM_AESGCMEnvelope(benchmark::State& state) {
    const QByteArray key = randomBytes(32);
    const QByteArray plain = randomBytes(state.range(0));
    for (auto _ : state) {
        const QByteArray sealed = KivoKit::AESGCMEnvelope::encrypt(plain, key);
        const QByteArray opened = KivoKit::AESGCMEnvelope::decrypt(sealed, key);
        benchmark::DoNotOptimize(opened.constData());
    }
    setBytes(state);
}

void BM_RawOpenSSLAESGCM(benchmark::State& state) {
    const QByteArray key = randomBytes(32);
    const QByteArray plain = randomBytes(state.range(0));
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    const int n = int(plain.size());
    // Room for one leading byte, a 12-byte nonce, n bytes of ciphertext and a 16-byte tag: 1 + 12
    // + 16 = 29, so 1024 bytes of plaintext need 1053.
    std::vector<unsigned char> sealed(size_t(n) + 29), opened(size_t(n) + 16);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // The cipher is bound to each context once. The init calls in the loop pass a null cipher,
    // which keeps it and sets only the key and nonce.
    EVP_EncryptInit_ex2(enc, cipher, nullptr, nullptr, nullptr);
    EVP_DecryptInit_ex2(dec, cipher, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        unsigned char* nonce = sealed.data() + 1;
        unsigned char* body = nonce + 12;
        // GCM must not repeat a nonce under one key, so each seal draws a new one.
        randombytes_buf(nonce, 12);
        int len = 0;
        EVP_EncryptInit_ex2(enc, nullptr, k, nonce, nullptr);
        EVP_EncryptUpdate(enc, body, &len, in, n);
        // GCM's final step writes no bytes, so body + n stays free for the tag, which can only be
        // read after this call.
        EVP_EncryptFinal_ex(enc, body + n, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, body + n);

        EVP_DecryptInit_ex2(dec, nullptr, k, nonce, nullptr);
        EVP_DecryptUpdate(dec, opened.data(), &len, body, n);
        // The expected tag has to be set before the final call, which compares it and returns 1
        // only on a match.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, body + n);
        if (EVP_DecryptFinal_ex(dec, opened.data() + n, &len) != 1)
            std::abort();
        benchmark::DoNotOptimize(opened.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cipher);
    setBytes(state);
}

void BM_SecretBox(benchmark::State& state) {
    const QByteArray key = randomBytes(32);
    const QByteArray plain = randomBytes(state.range(0));
    for (auto _ : state) {
        const QByteArray sealed = KivoKit::SecretBox::encrypt(plain, key);
        const QByteArray opened = KivoKit::SecretBox::decrypt(sealed, key);
        benchmark::DoNotOptimize(opened.constData());
    }
    setBytes(state);
}

void BM_RawLibsodiumSecretBox(benchmark::State& state) {
    const QByteArray key = randomBytes(32);
    const QByteArray plain = randomBytes(state.range(0));
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    const auto n = size_t(plain.size());
    // 24 bytes of nonce plus a 16-byte authenticator make 40, so 1024 bytes of plaintext need
    // 1064.
    std::vector<unsigned char> sealed(n + 40), opened(n + 1);
    for (auto _ : state) {
        unsigned char* nonce = sealed.data();
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        // Writes n + 16 bytes after the nonce, authenticator first, hence the n + 16 length passed
        // to the open call.
        crypto_secretbox_easy(nonce + 24, in, n, nonce, k);
        if (crypto_secretbox_open_easy(opened.data(), nonce + 24, n + 16, nonce, k) != 0)
            std::abort();
        benchmark::DoNotOptimize(opened.data());
    }
    setBytes(state);
}

} // namespace

// Wrapper and raw cases share the same two sizes, 1024 and 65536 bytes, so their throughputs
// compare directly.
BENCHMARK(BM_AESGCMEnvelope)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawOpenSSLAESGCM)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_SecretBox)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawLibsodiumSecretBox)->Arg(1024)->Arg(64 * 1024);

int main(int argc, char** argv) {
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
