import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// Tasks, agent CLIs, sleep prevention and the background service, one row each.
VantorCard {
    id: card
    property QtObject model

    Repeater {
        model: ViewModel.statusCardRows
        delegate: Loader {
            required property var modelData
            Layout.fillWidth: true
            sourceComponent: modelData.divider ? dividerLine : (modelData.sleepSwitch ? sleepSwitch : plainRow)

            Component {
                id: dividerLine
                CardDivider {}
            }
            Component {
                id: plainRow
                StatusRow {
                    symbol: modelData.symbol
                    label: modelData.label
                    value: modelData.value
                    tint: modelData.tint
                }
            }
            Component {
                id: sleepSwitch
                // The whole row is the switch; the value shows its state.
                PanelButton {
                    id: sleepButton
                    objectName: "vantor.sleepSwitch"
                    focusRadius: Style.smallRadius
                    implicitHeight: sleepRow.implicitHeight
                    Accessible.name: sleepRow.label + "，" + sleepRow.value
                    toolTip: "点按切换"
                    onClicked: {
                        // Flipping the switch rebuilds the rows, this one included: keep the model at hand.
                        const model = card.model
                        model.preventSleep = !model.preventSleep
                        model.updateSleepAssertion()
                    }
                    contentItem: StatusRow {
                        id: sleepRow
                        symbol: modelData.symbol
                        label: modelData.label
                        value: modelData.value
                        tint: modelData.tint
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
