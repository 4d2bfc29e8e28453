/*
 * Walks each text with GraphemeBoundaries, calling next() until it returns -1, and compares the
 * collected positions with the ones listed for that text.
 */
#include "KivoKit/Support/Graphemes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KivoKit;

namespace {
std::vector<qsizetype> boundariesOf(const QString& text) {
    GraphemeBoundaries boundaries(text);
    std::vector<qsizetype> positions;
    for (qsizetype at = boundaries.next(); at != -1; at = boundaries.next())
        positions.push_back(at);
    return positions;
}
} // namespace

TEST(GraphemeBoundaries, FollowUserPerceivedCharactersAndNeverSplitACodePoint) {
    const struct {
        const char* name;
        QString text;
        // Positions count UTF-16 units, leave out the start and include the end. The emoji family
        // takes 2+1+2+1+2 = 8 units, so its one inner break is at 8, and the end after "x" is 9.
        // An empty text yields -1 at once.
        std::vector<qsizetype> expected;
    } cases[] = {
        {"combining mark", QString::fromUtf8("a\u0301b"), {2, 3}},
        {"emoji family", QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467x"), {8, 9}},
        {"regional indicator pairs", QString::fromUtf8("\U0001F1E6\U0001F1E8\U0001F1E6"), {4, 6}},
        // With a Myanmar letter in the text, Qt's finder breaks after every unit, inside pairs too.
        {"Myanmar letter before emoji", QString::fromUtf8("\u100D\U0001F469\U0001F468"), {1, 3, 5}},
        {"empty", QString(), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(boundariesOf(c.text), c.expected) << c.name;
}
