/*
 * Derives keys by walking a tree of HMAC-SHA512 outputs. A root comes from the master secret and a
 * usage label; each further step is keyed by the chain code of the node before it, while the key
 * half is what callers receive.
 */
#include "KivoKit/Crypto/KeyDerivation.h"

#include "KivoKit/Crypto/Sodium.h"

#include <sodium.h>

#include <array>

namespace KivoKit {

namespace {

// The init/update/final form is used because it takes a key of any length; libsodium's one-shot
// call expects a fixed 32 bytes. State and output are zeroed once the halves are copied out.
KeyTreeNode hmacNode(const QByteArray& key, const QByteArray& message) {
    std::array<unsigned char, crypto_auth_hmacsha512_BYTES> out{};
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, reinterpret_cast<const unsigned char*>(key.constData()),
                                size_t(key.size()));
    crypto_auth_hmacsha512_update(&state, reinterpret_cast<const unsigned char*>(message.constData()),
                                  quint64(message.size()));
    crypto_auth_hmacsha512_final(&state, out.data());
    sodium_memzero(&state, sizeof state);

    KeyTreeNode node{QByteArray(reinterpret_cast<const char*>(out.data()), 32),
                     QByteArray(reinterpret_cast<const char*>(out.data()) + 32, 32)};
    sodium_memzero(out.data(), out.size());
    return node;
}

} // namespace

KeyTreeNode KeyDerivation::root(const QByteArray& master, const QByteArray& usageData) {
    detail::ensureSodium();
    if (master.size() != accountSecretByteCount)
        throw KeyDerivationError(KeyDerivationError::invalidMasterSecret);
    // The leading space belongs to the label.
    return hmacNode(master, usageData + QByteArrayLiteral(" Master Seed"));
}

KeyTreeNode KeyDerivation::child(const QByteArray& chainCode, const QString& index) {
    detail::ensureSodium();
    // The index goes in as text: "5" gives the message bytes 00 35.
    return hmacNode(chainCode, QByteArray(1, '\0') + index.toUtf8());
}

KeyTreeNode KeyDerivation::deriveSecretKeyTreeRoot(const QByteArray& master, const QString& usage) {
    return root(master, usage.toUtf8());
}

KeyTreeNode KeyDerivation::deriveSecretKeyTreeChild(const QByteArray& chainCode, const QString& index) {
    return child(chainCode, index);
}

QByteArray KeyDerivation::deriveKey(const QByteArray& master, const QString& usage, const QStringList& path) {
    KeyTreeNode node = root(master, usage.toUtf8());
    for (const QString& index : path) {
        // The child is computed before the wipes because it reads the parent's chain code.
        KeyTreeNode next = child(node.chainCode, index);
        detail::wipeIfUnshared(node.key);
        detail::wipeIfUnshared(node.chainCode);
        node = std::move(next);
    }
    detail::wipeIfUnshared(node.chainCode);
    return node.key;
}

} // namespace KivoKit
