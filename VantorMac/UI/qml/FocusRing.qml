import QtQuick
import Vantor.Panel

// Shows which control has the keyboard's focus: a ring in the accent colour a little outside the control's
// shape. Only for focus that came from the keyboard (Tab, Backtab, a shortcut): never after a click.
Rectangle {
    id: ring
    // The control it surrounds (its parent unless said otherwise), and that control's corner radius.
    property Item control: parent
    property real controlRadius: 0
    readonly property bool showing: !!control && control.visualFocus === true

    objectName: "vantor.focusRing"
    x: -Style.focusRingGap
    y: -Style.focusRingGap
    width: (control ? control.width : 0) + 2 * Style.focusRingGap
    height: (control ? control.height : 0) + 2 * Style.focusRingGap
    z: 100
    radius: controlRadius > 0 ? controlRadius + Style.focusRingGap : Style.focusRingGap
    color: "transparent"
    border.width: Style.focusRingWidth
    border.color: Style.focusRing
    visible: showing
    Accessible.ignored: true
}
