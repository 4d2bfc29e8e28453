/*
 * Makes random byte strings with libsodium and turns bytes into Base64 text for the tests that
 * include it.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <sodium.h>

namespace {

inline QByteArray randomBytes(int size) {
    QByteArray bytes(size, '\0');
    randombytes_buf(bytes.data(), size_t(size));
    return bytes;
}

inline QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace
