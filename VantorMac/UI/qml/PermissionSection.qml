import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// A card of permission rows with a divider between consecutive rows.
VantorCard {
    id: section
    property QtObject model
    property var rows: []

    Repeater {
        model: section.rows
        delegate: ColumnLayout {
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: Style.cardSpacing
            PermissionRow { model: section.model; item: modelData }
            CardDivider { visible: index < section.rows.length - 1 }
        }
    }
}
