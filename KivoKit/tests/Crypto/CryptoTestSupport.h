#pragma once

#include "KivoKit/Crypto/CryptoError.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace CryptoTest {

// Runs `operation` and checks that it throws exactly the error family E with `code`. Any other exception
// escapes and fails the test as unexpected.
template <typename E, typename F>
void expectError(F&& operation, typename E::Code code, const std::string& context = {}) {
    try {
        operation();
        ADD_FAILURE() << "no error thrown; expected " << E(code).what() << " " << context;
    } catch (const E& error) {
        EXPECT_EQ(error.code, code) << "got " << error.what() << ", expected " << E(code).what() << " "
                                    << context;
    }
}

inline QByteArray randomBytes(int n) {
    QByteArray bytes(n, Qt::Uninitialized);
    if (sodium_init() < 0)
        ADD_FAILURE() << "sodium_init failed";
    randombytes_buf(bytes.data(), size_t(n));
    return bytes;
}

inline QByteArray filled(int n, char c) {
    return QByteArray(n, c);
}

inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

} // namespace CryptoTest
