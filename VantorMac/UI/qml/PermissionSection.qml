import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// A card of permission rows with a divider between consecutive rows.
VantorCard {
    id: section
    property var rows

    Repeater {
        model: section.rows
        delegate: ColumnLayout {
            id: entry
            required property int index
            required property string itemId
            required property string icon
            required property string title
            required property string detail
            required property string reason
            required property string stateText
            required property var subitems
            required property string actionText
            required property bool actionDark
            required property int labelTint
            required property bool granted
            required property int action
            Layout.fillWidth: true
            spacing: Style.cardSpacing
            PermissionRow {
                itemId: entry.itemId
                icon: entry.icon
                title: entry.title
                detail: entry.detail
                reason: entry.reason
                stateText: entry.stateText
                subitems: entry.subitems
                actionText: entry.actionText
                actionDark: entry.actionDark
                labelTint: entry.labelTint
                granted: entry.granted
                action: entry.action
            }
            CardDivider { visible: entry.index < section.rows.count - 1 }
        }
    }
}
