import QtQuick
import QtQuick.Controls
import Vantor.Panel

// The panel's clickable controls: reached with Tab, pressed with Space, Return or Enter, and ringed in the
// accent colour while they have the keyboard's focus.
AbstractButton {
    id: control
    // The corner radius of the control's shape, which the focus ring follows.
    property real focusRadius: 0
    // What a screen reader calls it (Accessible.role on its own is not kept for buttons): a button, a link,
    // a menu button, a switch (a check box, as Qt Quick's own switch). Its name and description are the
    // Accessible ones.
    property int accessibleRole: isSwitch ? Accessible.CheckBox : Accessible.Button
    // A hint in the panel's own look while the pointer rests on the control; made only then.
    property string toolTip
    // What pressing it does (a PanelLogic::Action; `action` is the button type's own), carried out by the
    // presenter, and the permission row it belongs to. Logic.Action.none: a question's own button, which
    // only answers the question.
    property int panelAction: Logic.Action.none
    property string actionItem
    // A switch (the sleep row, the login item): read by a screen reader as a toggle, on or off.
    property bool isSwitch: false
    property bool switchOn: false

    Accessible.role: accessibleRole
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    // Space presses a button on every desktop; Return and Enter do too here, whatever the platform theme.
    Keys.onReturnPressed: event => control.pressByKey(event)
    Keys.onEnterPressed: event => control.pressByKey(event)

    onClicked: Presenter.perform(panelAction, actionItem)
    function pressByKey(event) {
        event.accepted = true
        control.clicked()
    }

    FocusRing {
        control: control
        controlRadius: control.focusRadius
    }

    Loader {
        anchors.fill: parent
        active: control.toolTip.length > 0 && control.hovered
        sourceComponent: Component {
            PanelToolTip {
                text: control.toolTip
                // Shown once made, after the hint's delay: made visible while it is built, it would show at once.
                Component.onCompleted: visible = true
            }
        }
    }
}
