import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Shows the model's screen as the screen table gives it; a change cross-fades (ease-in-out), or swaps at
// once when the desktop asks for reduced motion. Each screen's file is read when it is first shown: the
// first frame does without the others.
Item {
    id: stack
    readonly property var entry: ViewModel.screen
    property string shownName
    property Loader current: null
    readonly property bool fading: fade.running
    // The page of the screen shown (during a fade, the incoming one).
    readonly property Item page: current ? current.item : null
    // A screen with a way back opens over the screen `name` (whose page is still there); a screen was
    // shown (its page is there).
    signal leaving(string name)
    signal entered(string name)

    implicitHeight: current && current.item ? current.item.implicitHeight : 0
    clip: fading

    onEntryChanged: show()
    Component.onCompleted: show()

    function settle() {
        const other = current === first ? second : first
        other.source = ""
        other.opacity = 0
        if (current)
            current.opacity = 1
    }

    function show() {
        if (!entry.name || entry.name === shownName)
            return
        if (fade.running) {
            fade.stop()
            settle()
        }
        const incoming = current === first ? second : first
        const outgoing = current
        if (shownName && entry.hasBack)
            leaving(shownName)
        shownName = entry.name
        incoming.setSource("ScreenPage.qml", { entry: entry })
        current = incoming
        entered(shownName)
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
