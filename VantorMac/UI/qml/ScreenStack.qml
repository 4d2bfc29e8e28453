import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Shows the model's screen; a change cross-fades (ease-in-out), or swaps at once when the desktop asks for
// reduced motion.
Item {
    id: stack
    property QtObject model
    readonly property int screen: model ? model.screen : 0
    property int shownScreen: -1
    property Loader current: null
    readonly property bool fading: fade.running

    implicitHeight: current && current.item ? current.item.implicitHeight : 0
    clip: fading

    onScreenChanged: show(screen)
    Component.onCompleted: show(screen)

    // The model's Screen value picks the content, in that enumeration's order: status, setup, permissions.
    function componentFor(screenValue) {
        return [statusContent, setupContent, permissionsContent][screenValue] || statusContent
    }

    function settle() {
        const other = current === first ? second : first
        other.sourceComponent = undefined
        other.opacity = 0
        if (current)
            current.opacity = 1
    }

    function show(screenValue) {
        if (screenValue === shownScreen)
            return
        if (fade.running) {
            fade.stop()
            settle()
        }
        const incoming = current === first ? second : first
        const outgoing = current
        shownScreen = screenValue
        incoming.sourceComponent = componentFor(screenValue)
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
        NumberAnimation {
            id: fadeIn
            property: "opacity"
            to: 1
            duration: Style.fadeDuration
            easing.type: Easing.InOutQuad
        }
        NumberAnimation {
            id: fadeOut
            property: "opacity"
            to: 0
            duration: Style.fadeDuration
            easing.type: Easing.InOutQuad
        }
        onFinished: stack.settle()
    }

    Component {
        id: statusContent
        ColumnLayout {
            spacing: Style.sectionSpacing
            PanelHeader { model: stack.model; Layout.fillWidth: true }
            StatusScreen { model: stack.model; Layout.fillWidth: true }
        }
    }
    Component {
        id: setupContent
        ColumnLayout {
            spacing: Style.sectionSpacing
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
