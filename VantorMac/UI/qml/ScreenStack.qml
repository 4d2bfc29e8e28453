import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// Shows the model's screen as the screen table gives it; a change cross-fades (ease-in-out), or swaps at
// once when the desktop asks for reduced motion. Each screen's file is read when it is first shown: the
// first frame does without the others.
//
// The incoming page is readied first: built, and drawn once before it counts for the stack's height, as the
// fade will draw both pages (translucent) but so that no pixel changes, and cut at the
// stack's edges. The first frame that draws a page is its slowest (its glyphs are rasterised, its images go
// to the graphics memory, and the drawing states it needs are set up then), and the frames of the change come
// quickly after it: the card grows, and the fade starts in the first frame at the new size. The fade moves on
// with the frames the window draws (ScreenFade), never by more than two frames' worth at once, and its first
// frame already shows the incoming page. During a fade the stack is as tall as the taller page, so that both
// show whole, and each page keeps to the edge the panel grows from (`alignBottom`): the panel takes the new
// height before the fade when the new page is taller, and only after it when the new page is shorter, so
// that no frame shows a page cut or moved.
//
// Once the user has acted on the panel, a screen not shown yet is prepared while the panel idles (shown, and
// no frame drawn for a while: nothing moves, the user does nothing): its page is readied as for a change,
// drawn once unseen, and let go. Its first, slowest frame (its glyphs rasterised, its images uploaded, the
// graphics' states it is drawn with compiled) is then over before the user asks for it, and its first showing
// goes as quickly as any later one. The permission screen comes first (the status screen's readiness line
// leads there); the panel's window may have it prepared before it shows (prepareFirst()).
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
    // The page fading out, and the incoming page while it is readied (it does not count yet); a page readied
    // only to prepare its screen.
    property Loader outgoing: null
    property Loader readying: null
    property bool preparing: false
    // A page readied only to prepare its screen went, and the frame that no longer draws it is not drawn yet.
    property bool lettingGo: false
    // The screens whose page was drawn, shown or prepared, by name.
    property var drawn: ({})
    // How long the panel idles, shown and drawing no frame, before a screen is prepared.
    property int idleBeforePreparing: 700
    // The opacity a page is readied at, and the outgoing page's less as much meanwhile. Qt Quick leaves out
    // what is fainter than 0.001, its glyphs and images unprepared, and draws what is more than 0.999 opaque
    // with other states than a translucent page; at a third of a level (0.0012 of 255) a page changes no pixel,
    // so that the frames that prepare a screen show what the frames around them do.
    readonly property real readyingOpacity: 0.0012
    // Readied once a frame synchronised after this count of the window's (PanelView.synchronizedFrames).
    property int readyAfter: 0
    readonly property bool fading: fade.running
    // A change of screens is under way (its incoming page is readied, or the pages fade), or a screen is
    // prepared, until a frame no longer draws its page.
    readonly property bool changing: fading || readying !== null || lettingGo
    // The page of the screen shown (during a fade, the incoming one).
    readonly property Item page: current ? current.item : null
    // A screen with a way back opens over the screen `name` (whose page is still there); a screen was
    // shown (its page is there).
    signal leaving(string name)
    signal entered(string name)

    // The page not shown is unloaded once the fade is over.
    implicitHeight: Math.max(countedHeight(first), countedHeight(second))
    // Nothing of the pages shows beyond the stack while they change: the incoming one may be taller.
    clip: changing

    onEntryChanged: show()
    Component.onCompleted: show()

    function countedHeight(loader) {
        return loader && loader !== readying && loader.item ? loader.item.implicitHeight : 0
    }

    // How much shows of the pages taller than `room`: during a change, the sum of their opacities, at most 1
    // (a page being readied does not count); else all. What goes with a page (the panel's scroll bar) shows
    // as much.
    function shownOfPagesTallerThan(room) {
        if (!changing)
            return 1
        let shown = 0
        for (const loader of [first, second]) {
            if (loader !== readying && loader.item && loader.item.implicitHeight > room)
                shown += loader.opacity
        }
        return Math.min(1, shown)
    }

    function settle() {
        readying = null
        const other = current === first ? second : first
        other.source = ""
        other.opacity = 0
        outgoing = null
        if (current)
            current.opacity = 1
    }

    function show() {
        if (!entry.name || entry.name === shownName)
            return
        // A change that comes before the last one is over ends that one at once, and so does a screen being
        // prepared.
        fade.stop()
        if (preparing)
            endPreparing()
        lettingGo = false
        if (outgoing)
            settle()
        noteDrawn(entry.name)
        const incoming = current === first ? second : first
        const previous = current
        if (shownName && entry.hasBack)
            leaving(shownName)
        shownName = entry.name
        if (previous && previous.item)
            previous.item.current = false
        incoming.opacity = 0
        incoming.setSource("ScreenPage.qml", { entry: entry })
        current = incoming
        entered(shownName)
        if (!previous) {
            settle()
            return
        }
        outgoing = previous
        const view = stack.Window.window
        if (!view || !view.visible) {
            begin()
            return
        }
        readying = incoming
        incoming.opacity = readyingOpacity
        previous.opacity = 1 - readyingOpacity
        readyAfter = view.synchronizedFrames
        view.requestUpdate()
    }

    function noteDrawn(name) {
        if (drawn[name])
            return
        const all = Object.assign({}, drawn)
        all[name] = true
        drawn = all
    }

    // The screen not drawn yet to prepare next, if any: the permission screen first (the status screen's
    // readiness line leads there), then the others in the table's order.
    function unprepared() {
        let next = null
        for (const screen of ViewModel.screens) {
            if (drawn[screen.name])
                continue
            if (screen.name === "permissions")
                return screen
            next = next || screen
        }
        return next
    }

    // Readies the page of `screen` beside the one shown, unseen, without counting it, for one frame; with
    // `asFaded`, the page shown is drawn translucent meanwhile as a fade draws it, where that frame does not
    // show. Its screen takes no input and acts on nothing (the page is not current).
    function prepare(screen, asFaded) {
        const view = stack.Window.window
        if (changing || !current || !view || !view.visible)
            return
        noteDrawn(screen.name)
        const spare = current === first ? second : first
        preparing = true
        readying = spare
        spare.opacity = readyingOpacity
        if (asFaded)
            current.opacity = 1 - readyingOpacity
        spare.setSource("ScreenPage.qml", { entry: screen, current: false })
        readyAfter = view.synchronizedFrames
        view.requestUpdate()
    }

    // Prepares the screen to prepare next, in a frame that does not show (prepare()): whether there was one.
    function prepareFirst() {
        const screen = unprepared()
        if (changing || !screen)
            return false
        prepare(screen, true)
        return changing
    }

    function endPreparing() {
        preparing = false
        readying.source = ""
        readying.opacity = 0
        readying = null
        current.opacity = 1
        const view = stack.Window.window
        if (!view || !view.visible)
            return
        lettingGo = true
        readyAfter = view.synchronizedFrames
        view.requestUpdate()
    }

    // The incoming page is ready: it counts, and fades in, or takes the old one's place at once (in one
    // step, so that the first frame at its size shows it whole).
    function begin() {
        readying = null
        if (Presenter.reduceMotion || !outgoing) {
            settle()
            return
        }
        fade.start(current, outgoing)
    }

    Connections {
        target: stack.readying ? stack.Window.window : null
        function onFrameSynchronized() {
            if (stack.Window.window.synchronizedFrames <= stack.readyAfter)
                return
            if (stack.preparing)
                stack.endPreparing()
            else
                stack.begin()
        }
        // No frame comes while the window is away.
        function onVisibleChanged() {
            if (stack.Window.window.visible)
                return
            if (stack.preparing)
                stack.endPreparing()
            else
                stack.begin()
        }
    }

    Connections {
        target: stack.lettingGo ? stack.Window.window : null
        function onFrameSynchronized() {
            if (stack.Window.window.synchronizedFrames > stack.readyAfter)
                stack.lettingGo = false
        }
        function onVisibleChanged() {
            if (!stack.Window.window.visible)
                stack.lettingGo = false
        }
    }

    // Each frame starts the idle time afresh.
    Connections {
        target: stack.Window.window
        function onFrameSynchronized() {
            if (idle.running)
                idle.restart()
        }
    }
    Timer {
        id: idle
        interval: stack.idleBeforePreparing
        running: !stack.changing && stack.current !== null && stack.Window.window !== null &&
                 stack.Window.window.visible && stack.Window.window.used === true &&
                 stack.unprepared() !== null
        onTriggered: {
            const screen = stack.unprepared()
            if (screen)
                stack.prepare(screen)
        }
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

    ScreenFade {
        id: fade
        objectName: "vantor.fade"
        window: stack.Window.window
        duration: Style.fadeDuration
        onFinished: stack.settle()
    }
}
