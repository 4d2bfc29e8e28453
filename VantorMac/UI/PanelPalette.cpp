/*
 * Builds a light and a dark set of colours, publishes the chosen set to QML by name, and supplies
 * the arithmetic for measuring contrast. Each set starts from its scheme's own values, then
 * completed() adds the shared and derived ones, so a change to the text colour also moves the
 * fills and lines made from it. PanelPalette::apply() picks the scheme, copies its set into a map
 * and emits changed() only when the result differs. Separately, textUses() and markUses() pair
 * colours with layered surfaces, which composite() flattens to one opaque colour that
 * contrastRatio() can take.
 */
#include "VantorMac/UI/PanelPalette.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>

#include <cmath>

namespace VantorMac {

namespace {

// Channels run from 0 to 255 and alpha from 0 to 1: 0xef becomes 239 / 255, about 0.937.
QColor rgba(int r, int g, int b, double alpha = 1.0) {
    return QColor::fromRgbF(float(r / 255.0), float(g / 255.0), float(b / 255.0), float(alpha));
}

// The colour is taken by value, so the one it is derived from keeps its own alpha.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Sets only what differs between the schemes; the remaining fields stay invalid QColors until
// completed() fills them.
PanelColors lightColors() {
    PanelColors c;
    c.window = rgba(0xef, 0xef, 0xef);
    c.text = rgba(0x00, 0x00, 0x00);
    c.secondaryText = rgba(0x5c, 0x5c, 0x60);
    c.greenText = rgba(0x1d, 0x6f, 0x31);
    // On the light window this reaches about 5.4:1, where the bright orange used for marks reaches
    // only about 1.9:1.
    c.orangeText = rgba(0xa0, 0x46, 0x00);
    c.indigoText = rgba(0x36, 0x34, 0xa3);
    c.linkText = rgba(0x00, 0x5e, 0xc6);
    c.destructiveText = rgba(0xc7, 0x00, 0x13);
    c.green = rgba(0x34, 0xc7, 0x59);
    c.orange = rgba(0xff, 0x95, 0x00);
    c.blue = rgba(0x00, 0x7a, 0xff);
    c.indigo = rgba(0x58, 0x56, 0xd6);
    // Needs c.text to be set already. Black at 0.08 over the window's 239 gives a grey of about
    // 220.
    c.ringTrack = withAlpha(c.text, 0.08);
    c.popupShadow = rgba(0, 0, 0, 0.22);
    c.panelShadow = rgba(0, 0, 0, 0.25);
    return c;
}

PanelColors darkColors() {
    PanelColors c;
    c.window = rgba(0x26, 0x26, 0x28);
    c.text = rgba(0xf2, 0xf2, 0xf7);
    c.secondaryText = rgba(0xa5, 0xa5, 0xab);
    c.greenText = rgba(0x30, 0xd1, 0x58);
    c.orangeText = rgba(0xff, 0x9f, 0x0a);
    // Green and orange words share the mark hues in this scheme, but indigo needs a lighter
    // variant: the mark's indigo has about 3:1 on this window, this one about 6:1.
    c.indigoText = rgba(0x9d, 0x9c, 0xf0);
    c.linkText = rgba(0x54, 0xa9, 0xff);
    c.destructiveText = rgba(0xff, 0x7d, 0x75);
    c.green = rgba(0x30, 0xd1, 0x58);
    c.orange = rgba(0xff, 0x9f, 0x0a);
    c.blue = rgba(0x0a, 0x84, 0xff);
    c.indigo = rgba(0x5e, 0x5c, 0xe6);
    // Black at a few percent vanishes on a dark panel: the track is drawn in the text colour instead.
    c.ringTrack = withAlpha(c.text, 0.16);
    c.popupShadow = rgba(0, 0, 0, 0.5);
    c.panelShadow = rgba(0, 0, 0, 0.5);
    return c;
}

// What both schemes share or derive from their text colour.
PanelColors completed(PanelColors c) {
    // Has to precede popupFill, which is composited from window and cardFill. On the light set 239
    // * 0.955 gives a popup grey of about 228; on the dark set red is 38 * 0.955 + 242 * 0.045,
    // about 47.
    c.cardFill = withAlpha(c.text, 0.045);
    c.errorBannerFill = withAlpha(c.orange, 0.12);
    // Menus, questions and tooltips float in the card colour, made opaque.
    c.popupFill = composite(c, {&PanelColors::window, &PanelColors::cardFill});
    // The button fills and the text on them are the same in both schemes, so they are fixed here
    // and not derived from c.text.
    c.dark = rgba(0, 0, 0);
    c.darkButtonTop = QColor::fromRgbF(0.16f, 0.17f, 0.21f);
    c.destructive = rgba(0xd7, 0x00, 0x15);
    c.qrBackground = rgba(0xff, 0xff, 0xff);
    c.inverseText = rgba(0xff, 0xff, 0xff);
    c.focusRing = c.blue;
    c.panelOutline = withAlpha(c.text, 0.1);
    c.divider = withAlpha(c.text, 0.1);
    c.faintFill = withAlpha(c.text, 0.06);
    c.faintStroke = withAlpha(c.text, 0.12);
    c.lightButtonFill = withAlpha(c.text, 0.05);
    c.lightButtonPressedFill = withAlpha(c.text, 0.1);
    c.hoverFill = withAlpha(c.text, 0.05);
    c.mascotStroke = withAlpha(c.text, 0.08);
    c.spinnerTrack = withAlpha(c.text, 0.12);
    c.scrollBarThumb = withAlpha(c.text, 0.28);
    c.scrollBarActiveThumb = withAlpha(c.text, 0.45);
    c.menuHighlight = withAlpha(c.text, 0.08);
    c.darkButtonStroke = rgba(0xff, 0xff, 0xff, 0.25);
    // darker(120) divides the HSV value by 1.2, so the red channel falls from 215 to about 179.
    c.destructivePressed = c.destructive.darker(120);
    c.popupStroke = c.faintStroke;
    c.buttonShadow = rgba(0, 0, 0, 0.2);
    c.dialogScrim = rgba(0, 0, 0, 0.3);
    return c;
}

// Undoes the sRGB transfer curve for one channel from 0 to 1, because luminance is a weighted sum
// of linear light. The window's 0.937 becomes about 0.86.
double channel(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Reads red, green and blue only. A translucent colour has to go through composite() first, or its
// alpha is silently ignored.
double relativeLuminance(const QColor& color) {
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

// The limit lies close to where black and white text contrast equally: at 0.18 white gives 1.05 /
// 0.23 and black 0.23 / 0.05, both about 4.6. A grey of 117 counts as dark, 118 as light.
bool isDark(const QColor& color) {
    return relativeLuminance(color) < 0.18;
}

} // namespace

// Both sets are built on the first call and live until the program ends, so the returned reference
// can be kept.
const PanelColors& panelColors(ColorScheme scheme) {
    static const PanelColors light = completed(lightColors());
    static const PanelColors dark = completed(darkColors());
    return scheme == ColorScheme::dark ? dark : light;
}

// A colour reaches QML only through an entry here, so a new PanelColors field needs one too. Names
// may differ from the fields: "primary" is text and "secondary" is secondaryText.
const std::vector<NamedColor>& namedColors() {
    using C = PanelColors;
    static const std::vector<NamedColor> names{
        {"window", &C::window},
        {"cardFill", &C::cardFill},
        {"errorBannerFill", &C::errorBannerFill},
        {"popupFill", &C::popupFill},
        {"dark", &C::dark},
        {"darkButtonTop", &C::darkButtonTop},
        {"destructive", &C::destructive},
        {"qrBackground", &C::qrBackground},
        {"primary", &C::text},
        {"secondary", &C::secondaryText},
        {"greenText", &C::greenText},
        {"orangeText", &C::orangeText},
        {"indigoText", &C::indigoText},
        {"linkText", &C::linkText},
        {"destructiveText", &C::destructiveText},
        {"inverseText", &C::inverseText},
        {"green", &C::green},
        {"orange", &C::orange},
        {"blue", &C::blue},
        {"indigo", &C::indigo},
        {"focusRing", &C::focusRing},
        {"panelOutline", &C::panelOutline},
        {"divider", &C::divider},
        {"faintFill", &C::faintFill},
        {"faintStroke", &C::faintStroke},
        {"lightButtonFill", &C::lightButtonFill},
        {"lightButtonPressedFill", &C::lightButtonPressedFill},
        {"hoverFill", &C::hoverFill},
        {"mascotStroke", &C::mascotStroke},
        {"ringTrack", &C::ringTrack},
        {"spinnerTrack", &C::spinnerTrack},
        {"scrollBarThumb", &C::scrollBarThumb},
        {"scrollBarActiveThumb", &C::scrollBarActiveThumb},
        {"menuHighlight", &C::menuHighlight},
        {"darkButtonStroke", &C::darkButtonStroke},
        {"destructivePressed", &C::destructivePressed},
        {"popupStroke", &C::popupStroke},
        {"buttonShadow", &C::buttonShadow},
        {"popupShadow", &C::popupShadow},
        {"panelShadow", &C::panelShadow},
        {"dialogScrim", &C::dialogScrim},
    };
    return names;
}

// Blends from the bottom layer up, starting from black, and returns an opaque colour. The first
// layer therefore has to be opaque, or black shows through it; an empty surface gives plain black.
QColor composite(const PanelColors& colors, const Surface& surface) {
    double r = 0, g = 0, b = 0;
    for (QColor PanelColors::*layer : surface) {
        const QColor c = colors.*layer;
        const double a = c.alphaF();
        r = r * (1 - a) + c.redF() * a;
        g = g * (1 - a) + c.greenF() * a;
        b = b * (1 - a) + c.blueF() * a;
    }
    return QColor::fromRgbF(float(r), float(g), float(b));
}

const std::vector<TextUse>& textUses() {
    using C = PanelColors;
    // Each surface listed below begins with an opaque colour, as composite() needs; the
    // translucent fills come after it.
    const Surface window{&C::window};
    const Surface card{&C::window, &C::cardFill};
    const Surface popup{&C::popupFill};
    static const std::vector<TextUse> uses{
        {"titles, labels and the status line's neighbours", &C::text, window},
        {"rows and titles in a card", &C::text, card},
        {"status line, footer, notes, section labels", &C::secondaryText, window},
        {"details, countdown and sub-items in a card", &C::secondaryText, card},
        {"可用, 已授权, 已复制 in a card", &C::greenText, card},
        {"未找到…, 需要升级, a permission's state in a card", &C::orangeText, card},
        {"the readiness hint under the cards", &C::orangeText, window},
        {"running tasks in a card", &C::indigoText, card},
        {"install guides under the cards", &C::linkText, window},
        {"links in a card", &C::linkText, card},
        {"the error banner", &C::text, {&C::window, &C::errorBannerFill}},
        {"light buttons", &C::text, {&C::window, &C::lightButtonFill}},
        {"a hovered row in a card", &C::text, {&C::window, &C::cardFill, &C::hoverFill}},
        {"light capsules in a card", &C::text, {&C::window, &C::cardFill, &C::faintFill}},
        {"the code's boxes", &C::text, {&C::window, &C::cardFill, &C::faintFill}},
        {"menu entries, question titles, tooltips", &C::text, popup},
        {"a question's message", &C::secondaryText, popup},
        {"a question's 取消", &C::text, {&C::popupFill, &C::lightButtonFill}},
        {"解除绑定… in the menu", &C::destructiveText, popup},
        {"dark buttons and capsules, at the dark end", &C::inverseText, {&C::dark}},
        {"dark buttons, at the light end", &C::inverseText, {&C::darkButtonTop}},
        {"a destructive button", &C::inverseText, {&C::destructive}},
    };
    return uses;
}

const std::vector<TextUse>& markUses() {
    using C = PanelColors;
    static const std::vector<TextUse> uses{
        {"focus ring on the panel", &C::focusRing, {&C::window}},
        {"focus ring in a card", &C::focusRing, {&C::window, &C::cardFill}},
        {"focus ring in a question or menu", &C::focusRing, {&C::popupFill}},
    };
    return uses;
}

double contrastRatio(const QColor& a, const QColor& b) {
    double la = relativeLuminance(a);
    double lb = relativeLuminance(b);
    // Puts the lighter colour on top of the fraction, so the order of the arguments does not
    // matter.
    if (la < lb)
        std::swap(la, lb);
    // The 0.05 keeps the divisor above zero for black: white on black is 1.05 / 0.05 = 21.
    return (la + 0.05) / (lb + 0.05);
}

// Fills the map at once, so colors() is usable before any scheme has been reported.
PanelPalette::PanelPalette(QObject* parent) : QObject(parent) {
    apply();
}

void PanelPalette::setDesktopScheme(std::optional<ColorScheme> scheme) {
    m_desktop = scheme;
    apply();
}

// The desktop's wish stays stored beneath an override: with a dark desktop and a light override
// the panel is light, and clearing the override turns it dark without another report.
void PanelPalette::setSchemeOverride(std::optional<ColorScheme> scheme) {
    m_override = scheme;
    apply();
}

// Takes the first source that has an answer: override, desktop, application palette. Without a
// QGuiApplication there is no palette to ask, and the scheme stays light.
void PanelPalette::apply() {
    ColorScheme scheme = ColorScheme::light;
    if (m_override)
        scheme = *m_override;
    else if (m_desktop)
        scheme = *m_desktop;
    else if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        scheme = isDark(QGuiApplication::palette().color(QPalette::Window)) ? ColorScheme::dark
                                                                            : ColorScheme::light;
    // m_scheme starts as light, so the empty map is what tells the first call from a repeated one;
    // without that test a light start would leave QML with no colours.
    if (scheme == m_scheme && !m_colors.isEmpty())
        return;
    m_scheme = scheme;
    const PanelColors& colors = panelColors(scheme);
    QVariantMap map;
    for (const NamedColor& named : namedColors())
        map.insert(QLatin1String(named.name), colors.*named.color);
    // Scheme and map are both replaced before the signal, so a receiver that reads them back gets
    // matching values.
    m_colors = map;
    Q_EMIT changed();
}

} // namespace VantorMac
