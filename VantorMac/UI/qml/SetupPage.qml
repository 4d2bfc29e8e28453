import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The environment check under the panel's header; its back button returns to the main screen.
ColumnLayout {
    id: page
    property QtObject model

    spacing: Style.sectionSpacing
    PanelHeader { model: page.model; Layout.fillWidth: true }
    SetupScreen {
        model: page.model
        Layout.fillWidth: true
        onBack: page.model.selectScreen("status")
    }
}
