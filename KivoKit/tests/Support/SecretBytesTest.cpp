#include "KivoKit/Support/SecretBytes.h"

#include <gtest/gtest.h>

using namespace KivoKit;

TEST(SecretBytes, RandomKeysAreFreshAndWipedWhenTheyGo) {
    SecretBytes a = SecretBytes::random(32);
    const SecretBytes b = SecretBytes::random(32);
    ASSERT_EQ(a.size(), 32);
    EXPECT_NE(a.bytes(), b.bytes());

    // A moved-from secret holds nothing; the new owner keeps the bytes.
    const QByteArray copy(a.bytes().constData(), a.size()); // a deep copy, for comparison
    SecretBytes moved = std::move(a);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(moved.bytes(), copy);
    moved.wipe();
    EXPECT_TRUE(moved.isEmpty());

    // Handed over, the bytes outlive the secret that made them.
    QByteArray taken;
    {
        SecretBytes key = SecretBytes::random(32);
        const QByteArray before(key.bytes().constData(), key.size());
        taken = key.take();
        EXPECT_TRUE(key.isEmpty());
        EXPECT_EQ(taken, before);
    }
    EXPECT_EQ(taken.size(), 32);
}

TEST(SecretBytes, WipeLeavesABufferAnotherCopySharesIntact) {
    QByteArray alone(16, 'k');
    QByteArray keep = alone; // shares the buffer: zeroing it would corrupt this copy
    wipeSecret(alone);
    EXPECT_TRUE(alone.isEmpty());
    EXPECT_EQ(keep, QByteArray(16, 'k'));

    std::string text = "secret";
    wipeSecret(text);
    EXPECT_TRUE(text.empty());

    QString password = QStringLiteral("hunter2");
    const QString shared = password;
    wipeSecret(password);
    EXPECT_TRUE(password.isEmpty());
    EXPECT_EQ(shared, QStringLiteral("hunter2"));
}
