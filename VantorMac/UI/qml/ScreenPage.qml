import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One screen as the panel shows it: its file from the screen table, under the panel's header unless it
// stands alone.
ColumnLayout {
    id: page
    property var entry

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
        Layout.fillWidth: true
        Component.onCompleted: setSource(page.entry.qmlFile)
    }
}
