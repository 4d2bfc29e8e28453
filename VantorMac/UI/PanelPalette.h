#pragma once

// The panel's colours, one set for a light and one for a dark desktop: the only place they are defined.
// Style.qml reads them by name (through PanelPalette below), and the contrast check reads textUses(), the
// list of every text colour with the surface it is drawn on.
//
// The bright hues (green, orange, blue, indigo) mark dots, icons and rings. Words in those hues use their
// text variants, darker on the light panel and lighter on the dark one, so that they read at WCAG AA
// (4.5:1) on their surface.

#include <QColor>
#include <QObject>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace VantorMac {

enum class ColorScheme { light, dark };

struct PanelColors {
    // Surfaces. The fills are translucent over the window.
    QColor window;
    QColor cardFill;
    QColor errorBannerFill;
    QColor popupFill; // menus, questions and tooltips: opaque
    QColor dark;      // the dark buttons' and capsules' fill, and the phone badge
    QColor darkButtonTop;
    QColor destructive; // the fill of a destructive button
    QColor qrBackground;

    // Text.
    QColor text;
    QColor secondaryText;
    QColor greenText;
    QColor orangeText;
    QColor indigoText;
    QColor linkText;
    QColor destructiveText;
    QColor inverseText; // on the dark and destructive fills

    // Marks: dots, icons and rings.
    QColor green;
    QColor orange;
    QColor blue;
    QColor indigo;
    QColor focusRing;

    // Lines, faint fills, shadows.
    QColor panelOutline;
    QColor divider;
    QColor faintFill;
    QColor faintStroke;
    QColor lightButtonFill;
    QColor lightButtonPressedFill;
    QColor hoverFill;
    QColor mascotStroke;
    QColor ringTrack;
    QColor spinnerTrack;
    QColor scrollBarThumb;
    QColor scrollBarActiveThumb;
    QColor menuHighlight;
    QColor darkButtonStroke;
    QColor destructivePressed;
    QColor popupStroke;
    QColor buttonShadow;
    QColor popupShadow;
    QColor panelShadow;
    QColor dialogScrim;
};

const PanelColors& panelColors(ColorScheme scheme);

// Every colour by the name Style.qml gives it.
struct NamedColor {
    const char* name;
    QColor PanelColors::*color;
};
const std::vector<NamedColor>& namedColors();

// A surface as its layers from the bottom up; a translucent layer is laid over the ones below it.
using Surface = std::vector<QColor PanelColors::*>;
QColor composite(const PanelColors& colors, const Surface& surface);

// Where a text colour is drawn: the words, the colour and the surface under them.
struct TextUse {
    const char* where;
    QColor PanelColors::*text;
    Surface surface;
};
const std::vector<TextUse>& textUses();

// A mark that has to be told apart from its surface: the focus ring (WCAG's 3:1 for what is not text).
const std::vector<TextUse>& markUses();

// WCAG 2 contrast ratio of two opaque colours, from 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

// The colours QML reads: the scheme the desktop asks for, else the one that suits the application palette
// (light unless its window colour is dark). A scheme set explicitly (renders, tests) wins over both.
class PanelPalette : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QVariantMap colors READ colors NOTIFY changed)

public:
    explicit PanelPalette(QObject* parent = nullptr);

    ColorScheme scheme() const { return m_scheme; }
    bool dark() const { return m_scheme == ColorScheme::dark; }
    QVariantMap colors() const { return m_colors; }

    // The desktop's preference: none when it states none (or cannot be asked).
    void setDesktopScheme(std::optional<ColorScheme> scheme);
    // Fixes the scheme whatever the desktop says; none: follow it again.
    void setSchemeOverride(std::optional<ColorScheme> scheme);
    // The application palette changed (a desktop that sets one may have turned it light or dark).
    void applicationPaletteChanged() { apply(); }

Q_SIGNALS:
    void changed();

private:
    void apply();

    std::optional<ColorScheme> m_desktop;
    std::optional<ColorScheme> m_override;
    ColorScheme m_scheme = ColorScheme::light;
    QVariantMap m_colors;
};

} // namespace VantorMac
