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
    // Each is its own file, read when first shown: the first frame does without the others.
    function fileFor(screenValue) {
        return ["StatusPage.qml", "SetupPage.qml", "PermissionsPage.qml"][screenValue] || "StatusPage.qml"
    }

    function settle() {
        const other = current === first ? second : first
        other.source = ""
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
        incoming.setSource(fileFor(screenValue), { model: stack.model })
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
}
