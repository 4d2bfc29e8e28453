pragma Singleton
import QtQuick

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
    readonly property int popupShadowSpread: 14
    readonly property int popupShadowBlur: 12
    readonly property int popupShadowOffset: 4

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
    property SystemPalette systemPalette: SystemPalette {
        colorGroup: SystemPalette.Active
    }
    readonly property color primary: systemPalette.windowText
    // Neutral or pending items: the text colour, dimmed.
    readonly property color secondary: withOpacity(primary, 0.55)
    readonly property color green: "#34c759"
    readonly property color orange: "#ff9500"
    readonly property color blue: "#007aff"
    readonly property color indigo: "#5856d6"
    // Destructive choices (unbind, replace the account).
    readonly property color destructive: "#d70015"
    readonly property color inverseText: "white" // on dark fills
    readonly property color dark: "black"
    readonly property color qrBackground: "white"

    readonly property color cardFill: withOpacity(primary, 0.045)
    readonly property color divider: withOpacity(primary, 0.1)
    readonly property color faintFill: withOpacity(primary, 0.06)
    readonly property color faintStroke: withOpacity(primary, 0.12)
    readonly property color lightButtonFill: withOpacity(primary, 0.05)
    readonly property color lightButtonPressedFill: withOpacity(primary, 0.1)
    readonly property color mascotStroke: withOpacity(primary, 0.08)
    readonly property color errorBannerFill: withOpacity(orange, 0.12)
    readonly property color ringTrack: Qt.rgba(0, 0, 0, 0.08)
    readonly property color darkButtonTop: Qt.rgba(0.16, 0.17, 0.21, 1)
    readonly property color darkButtonStroke: Qt.rgba(1, 1, 1, 0.25)
    readonly property color buttonShadow: Qt.rgba(0, 0, 0, 0.2)
    readonly property color dialogScrim: Qt.rgba(0, 0, 0, 0.3)
    // Dialogs and menus float above the panel in its card colour, made opaque.
    readonly property color popupFill: Qt.tint(systemPalette.window, cardFill)
    readonly property color popupStroke: faintStroke
    readonly property color popupShadow: Qt.rgba(0, 0, 0, 0.22)
    readonly property color menuHighlight: withOpacity(primary, 0.08)
    readonly property color destructivePressed: Qt.darker(destructive, 1.2)
    readonly property color destructiveLabel: "white"
    readonly property color spinnerTrack: withOpacity(primary, 0.12)
    readonly property color scrollBarThumb: withOpacity(primary, 0.28)
    readonly property color scrollBarActiveThumb: withOpacity(primary, 0.45)

    // The colour of a tint the presenter chose (PanelLogic::Tint; listed in its order), optionally at a
    // fraction of its own opacity.
    readonly property var tints: [primary, secondary, green, orange, blue, indigo]
    function tint(kind, opacity) {
        const base = tints[kind] !== undefined ? tints[kind] : secondary
        return opacity === undefined ? base : withOpacity(base, opacity)
    }

    function withOpacity(color, opacity) {
        const fraction = Math.max(0, Math.min(1, opacity))
        return Qt.rgba(color.r, color.g, color.b, color.a * fraction)
    }
}
