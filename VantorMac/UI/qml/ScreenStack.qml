import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Shows the model's screen as the screen table gives it; a change cross-fades (ease-in-out), or swaps at
// once when the desktop asks for reduced motion. Each screen's file is read when it is first shown: the
// first frame does without the others.
//
// During a fade the stack is as tall as the taller page, so that both show whole, and each page keeps to the
// edge the panel grows from (`alignBottom`): the window takes the new height before the fade when the new
// page is taller, and only after it when the new page is shorter, so that no frame shows a page cut or moved.
Item {
    id: stack
    readonly property var entry: ViewModel.screen
    // The pages keep to the stack's bottom edge (a panel that grows up from a bottom bar), else to its top.
    property bool alignBottom: false
    // How much of the stack shows, from its top, where the panel scrolls: a page keeping to the bottom keeps to
    // the bottom of that part, and a page taller than it starts at the top.
    property real shownHeight: height
    property string shownName
    property Loader current: null
    readonly property bool fading: fade.running
    // The page of the screen shown (during a fade, the incoming one).
    readonly property Item page: current ? current.item : null
    // A screen with a way back opens over the screen `name` (whose page is still there); a screen was
    // shown (its page is there).
    signal leaving(string name)
    signal entered(string name)

    // The page not shown is unloaded once the fade is over.
    implicitHeight: Math.max(heightOf(first), heightOf(second))
    clip: fading

    onEntryChanged: show()
    Component.onCompleted: show()

    function heightOf(loader) {
        return loader && loader.item ? loader.item.implicitHeight : 0
    }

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
        if (outgoing && outgoing.item)
            outgoing.item.current = false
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

    Loader {
        id: first
        width: stack.width
        y: stack.alignBottom ? Math.max(0, Math.min(stack.height, stack.shownHeight) - height) : 0
        opacity: 0
    }
    Loader {
        id: second
        width: stack.width
        y: stack.alignBottom ? Math.max(0, Math.min(stack.height, stack.shownHeight) - height) : 0
        opacity: 0
    }

    ParallelAnimation {
        id: fade
        objectName: "vantor.fade"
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
