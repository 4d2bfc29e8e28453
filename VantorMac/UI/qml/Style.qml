pragma Singleton
import QtQuick
import Vantor.Panel

// The panel's sizes, spacings, type sizes and colours. Every file of the panel takes its numbers and colours
// from here; sizes are logical pixels.
QtObject {
    id: style

    // ---- Layout ----
    readonly property int panelWidth: 360
    readonly property int panelPadding: 16
    readonly property int contentWidth: panelWidth - 2 * panelPadding
    // Between the panel's parts and between a screen's children.
    readonly property int sectionSpacing: 12
    readonly property int cardPadding: 14
    readonly property int cardRadius: 16
    readonly property int cardSpacing: 8
    // Symbol, label and value of a row.
    readonly property int rowSpacing: 10
    readonly property int rowPadding: 7
    readonly property int rowSymbolWidth: 18
    readonly property int rowSymbolHeight: 16
    readonly property int buttonSpacing: 10
    readonly property int textSpacing: 2
    // A small symbol and its text.
    readonly property int iconTextSpacing: 5
    readonly property int smallGap: 4
    readonly property int tightSpacing: 3
    readonly property int footerInset: 4

    // ---- Type sizes ----
    readonly property int captionSize: 10
    readonly property int footnoteSize: 11
    readonly property int bodySize: 12
    readonly property int labelSize: 13
    readonly property int itemTitleSize: 14
    readonly property int titleSize: 15
    readonly property int headingSize: 16
    readonly property int codeDigitSize: 26
    // The code's characters stand in a monospace font that the setup installs with the CJK fonts.
    readonly property string codeFontFamily: "Noto Sans Mono CJK SC"

    // ---- Symbols ----
    readonly property int smallSymbol: 11
    readonly property int rowSymbol: 15
    readonly property int buttonSymbol: 14
    readonly property int mascotSize: 40
    readonly property int heroMascotSize: 110

    // ---- Buttons ----
    readonly property int darkButtonHeight: 40
    readonly property int darkButtonRadius: 20
    readonly property int lightButtonHeight: 38
    readonly property int lightButtonRadius: 19
    readonly property int buttonPadding: 24
    readonly property int backButtonSize: 24
    readonly property int buttonVerticalPadding: 16
    readonly property int darkButtonIconSpacing: 7
    readonly property int lightButtonIconSpacing: 6
    readonly property int capsuleHorizontalPadding: 22
    readonly property int capsuleVerticalPadding: 12
    readonly property int shadowSpread: 10
    readonly property int shadowOffset: 3
    readonly property int shadowBlur: 7
    // The keyboard focus ring, outside the control's shape.
    readonly property int focusRingWidth: 2
    readonly property int focusRingGap: 2
    // Corners of small targets: links, text buttons, the back chevron, rows that act as a switch.
    readonly property int smallRadius: 6
    // How far the hover fill of a row that acts as a switch reaches past the row's text.
    readonly property int rowHoverInset: 6

    // ---- Rows ----
    readonly property int wizardRowPadding: 5
    readonly property int permissionSymbolWidth: 20
    readonly property int subitemSpacing: 1
    readonly property int statusDotSize: 6
    readonly property int moreButtonWidth: 20
    readonly property int readinessRingSize: 62
    readonly property int readinessRingLine: 6

    // ---- Cards, banners, dialogs, menus ----
    readonly property int badgeRadius: 11
    readonly property int badgeSymbol: 20
    readonly property int bannerPadding: 10
    readonly property int bannerRadius: 12
    readonly property int dialogWidth: 300
    readonly property int dialogPadding: 16
    readonly property int dialogRadius: 14
    readonly property int dialogButtonHeight: 34
    readonly property int dialogButtonRadius: 17
    readonly property int menuWidth: 176
    readonly property int menuRadius: 10
    readonly property int menuPadding: 5
    readonly property int menuItemHeight: 28
    readonly property int menuItemPadding: 10
    readonly property int menuItemRadius: 6
    readonly property int menuSeparatorHeight: 9
    // Between the menu and the button it opens from.
    readonly property int menuGap: 6
    readonly property int toolTipDelay: 600
    readonly property int toolTipPadding: 6
    readonly property int popupShadowSpread: 14
    readonly property int popupShadowBlur: 12
    readonly property int popupShadowOffset: 4
    // The panel's own shadow, where a compositor shows it, and its rounded corners then.
    readonly property int panelShadowBlur: 14
    readonly property int panelShadowOffset: 4
    readonly property int panelRadius: 12

    // ---- Busy indicator and scrolling ----
    readonly property int spinnerSize: 16
    readonly property int largeSpinnerSize: 28
    readonly property int spinnerLine: 2
    // One turn of the spinner.
    readonly property int spinnerPeriod: 900
    readonly property int scrollBarWidth: 6
    // From the panel's right edge: the bar sits in the padding, beside the content.
    readonly property int scrollBarInset: 5

    // ---- Pairing card ----
    readonly property int qrFrame: 220
    readonly property int qrInset: 10
    readonly property int qrRadius: 14
    readonly property int codeBoxWidth: 40
    readonly property int codeBoxHeight: 48
    readonly property int codeBoxRadius: 10
    readonly property int codeBoxSpacing: 6
    // The second group of three stands a little apart.
    readonly property int codeGroupGap: 8

    // ---- Motion ----
    // Screen changes and the "copied" hint fade this long (ease-in-out).
    readonly property int fadeDuration: 180

    // ---- Colours ----
    // Defined once, in C++ (PanelPalette), for a light and a dark desktop; the scheme follows the desktop.
    // The bright hues mark dots, icons and rings; words in a hue use its text variant (greenText, ...),
    // which reads at 4.5:1 on the surfaces it is drawn on.
    readonly property var colors: Colors.colors
    readonly property color window: colors.window
    readonly property color primary: colors.primary
    // Neutral or pending items.
    readonly property color secondary: colors.secondary
    readonly property color green: colors.green
    readonly property color orange: colors.orange
    readonly property color blue: colors.blue
    readonly property color indigo: colors.indigo
    readonly property color greenText: colors.greenText
    readonly property color orangeText: colors.orangeText
    readonly property color indigoText: colors.indigoText
    readonly property color linkText: colors.linkText
    // Destructive choices (unbind, replace the account): the button's fill, and the words in a menu.
    readonly property color destructive: colors.destructive
    readonly property color destructiveText: colors.destructiveText
    readonly property color destructivePressed: colors.destructivePressed
    readonly property color inverseText: colors.inverseText // on dark and destructive fills
    readonly property color dark: colors.dark
    readonly property color qrBackground: colors.qrBackground
    readonly property color focusRing: colors.focusRing

    readonly property color panelOutline: colors.panelOutline
    readonly property color cardFill: colors.cardFill
    readonly property color divider: colors.divider
    readonly property color faintFill: colors.faintFill
    readonly property color faintStroke: colors.faintStroke
    readonly property color lightButtonFill: colors.lightButtonFill
    readonly property color lightButtonPressedFill: colors.lightButtonPressedFill
    readonly property color hoverFill: colors.hoverFill
    readonly property color mascotStroke: colors.mascotStroke
    readonly property color errorBannerFill: colors.errorBannerFill
    readonly property color ringTrack: colors.ringTrack
    readonly property color darkButtonTop: colors.darkButtonTop
    readonly property color darkButtonStroke: colors.darkButtonStroke
    readonly property color buttonShadow: colors.buttonShadow
    readonly property color dialogScrim: colors.dialogScrim
    // Dialogs, menus and tooltips float above the panel in its card colour, made opaque.
    readonly property color popupFill: colors.popupFill
    readonly property color popupStroke: colors.popupStroke
    readonly property color popupShadow: colors.popupShadow
    readonly property color panelShadow: colors.panelShadow
    readonly property color menuHighlight: colors.menuHighlight
    readonly property color spinnerTrack: colors.spinnerTrack
    readonly property color scrollBarThumb: colors.scrollBarThumb
    readonly property color scrollBarActiveThumb: colors.scrollBarActiveThumb

    // The colour of a tint the view model chose (PanelLogic::Tint; listed in its order): for a mark (dot,
    // icon, ring), optionally at a fraction of its own opacity, or for words.
    readonly property var tints: [primary, secondary, green, orange, blue, indigo]
    readonly property var textTints: [primary, secondary, greenText, orangeText, linkText, indigoText]
    function tint(kind, opacity) {
        const base = tints[kind] !== undefined ? tints[kind] : secondary
        return opacity === undefined ? base : withOpacity(base, opacity)
    }
    function textTint(kind) {
        return textTints[kind] !== undefined ? textTints[kind] : secondary
    }

    function withOpacity(color, opacity) {
        const fraction = Math.max(0, Math.min(1, opacity))
        return Qt.rgba(color.r, color.g, color.b, color.a * fraction)
    }
}
