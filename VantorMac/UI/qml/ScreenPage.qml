import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One screen as the panel shows it, whole: its file from the screen table under the panel's header, the error
// banner, and the footer; a screen that stands alone goes without the header and the footer. During a change
// of screens both pages are there, each complete, so that neither loses a part while it fades.
ColumnLayout {
    id: page
    property var entry
    // The page of the screen shown, not of the one fading out. The one fading out takes no input: no click,
    // key or focus reaches it (disabled, which no control of the panel shows in its look), and a screen reader
    // no longer finds its controls (PanelAccessibility).
    property bool current: true
    // The screen's own controls, without the header, the banner and the footer around them.
    readonly property Item content: content
    // The footer, with the menu; none on a screen that stands alone.
    readonly property PanelFooter footer: footerLoader.item

    objectName: "vantor.page"
    enabled: current
    spacing: Style.sectionSpacing

    Loader {
        active: !page.entry.standsAlone
        visible: active
        Layout.fillWidth: true
        sourceComponent: Component {
            PanelHeader {}
        }
    }
    Loader {
        id: content
        Layout.fillWidth: true
        Component.onCompleted: setSource(page.entry.qmlFile)
    }
    ErrorBanner {
        visible: ViewModel.errorShown
        message: ViewModel.errorText
    }
    Loader {
        id: footerLoader
        active: !page.entry.standsAlone
        visible: active
        Layout.fillWidth: true
        Layout.leftMargin: Style.footerInset
        Layout.rightMargin: Style.footerInset
        sourceComponent: Component {
            PanelFooter {
                current: page.current
            }
        }
    }
}
