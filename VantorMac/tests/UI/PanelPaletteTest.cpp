/*
 * Checks that the panel's colours are readable and that a palette picks its scheme in the right
 * order. The colour tests work on the PanelColors table of a scheme and flatten a stack of fills
 * with composite() before they measure contrast, so no window is needed. The scheme test drives
 * one PanelPalette through its two setters and counts its changed signal.
 */
#include "VantorMac/UI/PanelPalette.h"

#include <gtest/gtest.h>

using namespace VantorMac;

// WCAG AA: 4.5:1 for text, 3:1 for what is not text (the focus ring).
TEST(PanelPalette, EveryTextReadsOnItsSurfaceInBothSchemes) {
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const PanelColors& colors = panelColors(scheme);
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        for (const TextUse& use : textUses()) {
            const QColor text = colors.*use.text;
            const QColor surface = composite(colors, use.surface);
            EXPECT_EQ(text.alpha(), 255) << use.where << ": text is drawn opaque";
            EXPECT_GE(contrastRatio(text, surface), 4.5)
                << use.where << ": " << text.name().toStdString() << " on " << surface.name().toStdString();
        }
        for (const TextUse& use : markUses()) {
            EXPECT_GE(contrastRatio(colors.*use.text, composite(colors, use.surface)), 3.0) << use.where;
        }
    }
}

TEST(PanelPalette, ContrastRatioAndSurfaces) {
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::white, Qt::white), 1.0);
    // The orange the dots use, as words on the light card, is the 1.7:1 a reader cannot make out.
    const PanelColors& light = panelColors(ColorScheme::light);
    const QColor card = composite(light, {&PanelColors::window, &PanelColors::cardFill});
    EXPECT_LT(contrastRatio(light.orange, card), 2.0);
    // The composite keeps 0.955 of the window's red, as black at 4.5% opacity would leave (1 −
    // 0.045). The tolerance of 0.005 covers one step of an 8-bit channel, 1/255 ≈ 0.004.
    EXPECT_NEAR(card.redF(), 0.955 * light.window.redF(), 0.005);
}

TEST(PanelPalette, SchemeFromAnOverrideThenTheDesktopThenTheApplicationPalette) {
    PanelPalette palette;
    const ColorScheme fromApplication = palette.scheme();
    int changes = 0;
    QObject::connect(&palette, &PanelPalette::changed, [&] { ++changes; });

    // The opposite of the application's scheme, so that a setter without effect fails whichever
    // scheme this machine has.
    const ColorScheme other = fromApplication == ColorScheme::dark ? ColorScheme::light : ColorScheme::dark;
    palette.setDesktopScheme(other);
    EXPECT_EQ(palette.scheme(), other);
    EXPECT_EQ(palette.colors().value(QStringLiteral("window")).value<QColor>(), panelColors(other).window);
    EXPECT_EQ(changes, 1);
    palette.setDesktopScheme(other); // the same again notifies nobody
    EXPECT_EQ(changes, 1);

    palette.setSchemeOverride(fromApplication);
    EXPECT_EQ(palette.scheme(), fromApplication);
    // Dropped while the override still hides it; once both are empty, the scheme read at the start
    // must come back.
    palette.setDesktopScheme(std::nullopt);
    palette.setSchemeOverride(std::nullopt);
    EXPECT_EQ(palette.scheme(), fromApplication);
}
