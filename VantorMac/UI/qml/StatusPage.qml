import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The main screen under the panel's header.
ColumnLayout {
    id: page
    property QtObject model

    spacing: Style.sectionSpacing
    PanelHeader { model: page.model; Layout.fillWidth: true }
    StatusScreen { model: page.model; Layout.fillWidth: true }
}
