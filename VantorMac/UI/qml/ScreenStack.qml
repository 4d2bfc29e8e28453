import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Shows the model's screen; a change cross-fades over 0.18 s (ease-in-out), or swaps at once when the
// desktop asks for reduced motion.
Item {
    id: stack
    property QtObject model
    readonly property string screen: model ? model.screen : "status"
    property string shownScreen: ""
    property Loader current: null
    readonly property bool fading: fade.running

    implicitHeight: current && current.item ? current.item.implicitHeight : 0
    clip: fading

    onScreenChanged: show(screen)
    Component.onCompleted: show(screen)

    function componentFor(name) {
        if (name === "setup")
            return setupContent
        if (name === "permissions")
            return permissionsContent
        return statusContent
    }

    function settle() {
        const other = current === first ? second : first
        other.sourceComponent = undefined
        other.opacity = 0
        if (current)
            current.opacity = 1
    }

    function show(name) {
        if (name === shownScreen)
            return
        if (fade.running) {
            fade.stop()
            settle()
        }
        const incoming = current === first ? second : first
        const outgoing = current
        shownScreen = name
        incoming.sourceComponent = componentFor(name)
        current = incoming
        if (Presenter.reduceMotion || !outgoing) {
            settle()
            return
        }
        incoming.opacity = 0
        fadeIn.target = incoming
        fadeOut.target = outgoing
        fade.start()
    }

    Loader { id: first; width: stack.width; opacity: 0 }
    Loader { id: second; width: stack.width; opacity: 0 }

    ParallelAnimation {
        id: fade
        NumberAnimation { id: fadeIn; property: "opacity"; to: 1; duration: 180; easing.type: Easing.InOutQuad }
        NumberAnimation { id: fadeOut; property: "opacity"; to: 0; duration: 180; easing.type: Easing.InOutQuad }
        onFinished: stack.settle()
    }

    Component {
        id: statusContent
        ColumnLayout {
            spacing: 12
            PanelHeader { model: stack.model; Layout.fillWidth: true }
            StatusScreen { model: stack.model; Layout.fillWidth: true }
        }
    }
    Component {
        id: setupContent
        ColumnLayout {
            spacing: 12
            PanelHeader { model: stack.model; Layout.fillWidth: true }
            SetupScreen {
                model: stack.model
                Layout.fillWidth: true
                onBack: stack.model.selectScreen("status")
            }
        }
    }
    Component {
        id: permissionsContent
        PermissionsScreen {
            model: stack.model
            onBack: stack.model.selectScreen("status")
        }
    }
}
