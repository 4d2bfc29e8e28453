import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Tasks, agent CLIs, sleep prevention and the background service, one row each.
VantorCard {
    Repeater {
        model: ViewModel.statusCardRows
        delegate: Loader {
            id: line
            required property bool divider
            required property string symbol
            required property string label
            required property string value
            required property int tint
            required property int action
            required property bool on
            Layout.fillWidth: true
            sourceComponent: divider ? dividerLine : (action !== Logic.Action.none ? switchRow : plainRow)

            Component {
                id: dividerLine
                CardDivider {}
            }
            Component {
                id: plainRow
                StatusRow {
                    symbol: line.symbol
                    label: line.label
                    value: line.value
                    tint: line.tint
                }
            }
            Component {
                id: switchRow
                // The whole row is the switch; the value shows its state.
                PanelButton {
                    id: sleepButton
                    objectName: "vantor.sleepSwitch"
                    focusRadius: Style.smallRadius
                    implicitHeight: sleepRow.implicitHeight
                    Accessible.name: sleepRow.label + "，" + sleepRow.value
                    toolTip: "点按切换"
                    panelAction: line.action
                    isSwitch: true
                    switchOn: line.on
                    contentItem: StatusRow {
                        id: sleepRow
                        symbol: line.symbol
                        label: line.label
                        value: line.value
                        tint: line.tint
                    }
                    // A faint fill under the pointer shows that the row is a switch.
                    background: Rectangle {
                        x: -Style.rowHoverInset
                        width: sleepButton.width + 2 * Style.rowHoverInset
                        height: sleepButton.height
                        radius: Style.smallRadius
                        color: sleepButton.hovered || sleepButton.pressed ? Style.hoverFill : "transparent"
                    }
                }
            }
        }
    }
}
