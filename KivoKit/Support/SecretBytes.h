#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace KivoKit {

// Key material held for a short while: made from the system random source or taken over from a buffer,
// and zeroed when it goes (or on wipe()). Moves, never copies, so no second copy outlives the wipe.
class SecretBytes {
public:
    SecretBytes() = default;
    // Takes over `bytes`; the buffer is zeroed with this object when no other copy shares it.
    explicit SecretBytes(QByteArray bytes);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    // `size` bytes from the system's cryptographic random source.
    static SecretBytes random(qsizetype size);

    const QByteArray& bytes() const { return m_bytes; }
    // Hands the bytes over: the caller owns them, and their wipe, from now on.
    QByteArray take();
    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }

    void wipe();

private:
    QByteArray m_bytes;
};

// Zeroes the buffer of `bytes` when no other copy shares it (zeroing a shared buffer would corrupt the
// other copies, which then own the wipe), and empties it.
void wipeSecret(QByteArray& bytes);
// Zeroes and empties a text that held key material.
void wipeSecret(std::string& text);
void wipeSecret(QString& text);

} // namespace KivoKit
