import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The panel: fixed width, as tall as its content up to the height its screen allows, beyond which the
// content scrolls. Screen, error banner and footer, padded and spaced by the style, on a surface with a thin
// outline that sets it off from the desktop; where a compositor draws the window's clear parts, a soft
// shadow around it too.
//
// The window it fills may be taller than the panel (a popup's window takes all the room the panel may take,
// and puts the card where the panel goes) or shorter (a window manager gave it less than it asked for): the
// panel then fits the window, its content scrolling.
Item {
    id: panel
    // The tallest the panel may be (0: no limit); the window sets it from the screen it opens on.
    property int maximumHeight: 0
    // Room around the surface for its shadow; 0 (no shadow) unless the window can show one.
    property int shadowMargin: 0
    // The screens change, or one is prepared (PanelView::screensBusy()).
    readonly property alias screensBusy: screens.changing
    function hasScreensToPrepare() {
        return screens.unprepared() !== null
    }
    // Draws the screen to prepare first in the next frame, which does not show (PanelView::prepareFirstScreen()).
    function prepareFirstScreen() {
        return screens.prepareFirst()
    }
    // The panel's bottom edge stays in place as its height changes (it grows up from a bottom bar); else its
    // top edge does.
    property bool fixedBottom: false
    // Where the card goes in a window taller than it (a popup's window takes all the room the panel may take).
    property int cardY: 0
    // The card's surface in the window, which the root item fills from its top left corner. Only the card
    // shows and takes the pointer: every popup of the panel (question, menu, tool tip) keeps to its surface.
    readonly property rect surfaceRect: Qt.rect(card.x + surface.x, card.y + surface.y, surface.width,
                                                surface.height)
    readonly property int naturalHeight: Math.ceil(column.implicitHeight + 2 * Style.panelPadding)

    objectName: "vantor.panel"
    implicitWidth: Style.panelWidth + 2 * shadowMargin
    implicitHeight: (maximumHeight > 0 ? Math.min(naturalHeight, maximumHeight) : naturalHeight) + 2 * shadowMargin
    // No size of its own: the popup's window sizes it, and a view that takes the panel's size gets the
    // implicit one.
    Accessible.role: Accessible.Pane
    Accessible.name: "Vantor"

    // Opens one of the panel's popups by name, as a reviewer's preview needs ("moreMenu", "unbindDialog").
    function openPopup(name) {
        if (name === "moreMenu")
            moreMenu.open()
        else if (name === "unbindDialog")
            unbindDialog.open()
    }

    // Esc goes back from a sub-screen and puts the panel away on the first one. An open question or menu
    // takes Esc first.
    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: Presenter.perform(Logic.Action.goBack)
    }
    Connections {
        target: Presenter
        function onMenuRequested() { panel.openPopup("moreMenu") }
    }

    // A question is open: it is modal for the keyboard and for screen readers (PanelAccessibility reads this).
    readonly property bool questionOpen: (unbindDialog.item !== null && unbindDialog.item.visible) ||
                                         (replaceDialog.item !== null && replaceDialog.item.visible)

    // Focus goes back to where the user was: the control that opened a screen when the user comes back to
    // it, the control that brought up a question when it closes. Controls are known by name, since a screen
    // is built afresh each time it shows; a menu entry counts as the menu's button.
    property var screenOpeners: ({})
    property string questionOpener
    function focusedControlName() {
        const item = panel.Window.activeFocusItem
        if (!item)
            return ""
        return item.objectName.startsWith("vantor.menuEntry.") ? "vantor.moreMenu" : item.objectName
    }
    function findControl(item, name) {
        if (!item || !item.visible)
            return null
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findControl(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
    // Focus the panel gives on its own shows its ring while the user moves through it with the keyboard.
    function focusReason() {
        return Presenter.keyboardNavigation ? Qt.TabFocusReason : Qt.OtherFocusReason
    }
    // The named control, else (it went with its screen's change, or none is named) the first control of the
    // screen.
    function returnFocus(name) {
        const control = name ? findControl(screens.page, name) : null
        const target = control || (screens.page ? screens.page.nextItemInFocusChain(true) : null)
        if (target)
            target.forceActiveFocus(focusReason())
    }

    // A control that its own action hides (a permission granted in place becomes its state in words) hands
    // the focus on to the control after it while that one shows in full, from a screen only to a control on
    // the same screen; else the focus scope around it (its permission row) keeps it. So the focus never
    // jumps from a screen into the banner or the footer, and the list stays where it is. The control after
    // it is looked up while it still shows: from a hidden item the focus chain starts over. Controls of the
    // popups (menu, questions) look after themselves.
    property Item focusedControl: null
    property Item controlAfterFocus: null
    function noteFocusedControl(item) {
        if (!item || !item.activeFocusOnTab || !within(item, scroller.contentItem))
            return
        focusedControl = item
        const next = item.nextItemInFocusChain(true)
        const screen = screens.page ? screens.page.content : null
        const sameScreen = !within(item, screen) || within(next, screen)
        controlAfterFocus = next && sameScreen && isAfter(next, item) ? next : null
    }
    Connections {
        target: panel.focusedControl
        function onVisibleChanged() {
            const control = panel.focusedControl
            if (control.visible || !control.activeFocus)
                return
            const next = panel.controlAfterFocus
            if (next && next.visible && panel.contentYShowing(next) === scroller.contentY)
                next.forceActiveFocus(panel.focusReason())
            else
                control.focus = false
        }
    }
    function within(item, ancestor) {
        for (let p = item; p; p = p.parent) {
            if (p === ancestor)
                return true
        }
        return false
    }
    // Below `item`, or beside it on its right: the focus chain wraps round to the top after the last control.
    function isAfter(next, item) {
        const offset = next.mapToItem(item, 0, 0)
        return offset.y > 0 || (offset.y === 0 && offset.x > 0)
    }

    // A control that takes the keyboard's focus is scrolled into view, with a little room around it. Only a
    // control, or from the keyboard a permission row that holds the focus itself: focus that falls back to a
    // screen's loader (a focus scope) would scroll to the screen's end.
    Connections {
        target: panel.Window.window
        function onActiveFocusItemChanged() {
            const item = panel.Window.activeFocusItem
            panel.scrollIntoView(item)
            panel.noteFocusedControl(item)
        }
    }
    function scrollIntoView(item) {
        if (!item || !(item.activeFocusOnTab || (item.showsWhole === true && Presenter.keyboardNavigation)))
            return
        if (!within(item, scroller.contentItem))
            return
        const y = contentYShowing(item)
        if (y !== scroller.contentY)
            scroller.contentY = y
    }
    // Where the list has to stand for the item to show, with a little room around it: where it stands while
    // it does. From the keyboard, a control shows together with what it belongs to (its permission row, the
    // error banner) where that fits in the list, and the list's first control, a screen's way back with only
    // the screen's top above it, shows from the list's very top. Under the pointer only the control shows: a
    // press that scrolled the list further would move the control away before its release.
    function contentYShowing(item) {
        if (!scroller.interactive)
            return scroller.contentY
        const keyboard = Presenter.keyboardNavigation
        const control = item.mapToItem(scroller.contentItem, 0, 0, item.width, item.height)
        const whole = keyboard ? shownWith(item) : null
        const r = whole ? whole.mapToItem(scroller.contentItem, 0, 0, whole.width, whole.height) : control
        let top = keyboard && isFirstControl(item) ? 0 : r.y
        let bottom = r.y + r.height
        if (bottom - top > scroller.height) {
            // Too tall to show whole: the control itself, or, for a row taller than the list, where it is.
            if (control.height > scroller.height)
                return scroller.contentY
            top = control.y
            bottom = control.y + control.height
        }
        const room = Math.min(Style.sectionSpacing, (scroller.height - (bottom - top)) / 2)
        if (top - room < scroller.contentY)
            return Math.max(0, top - room)
        if (bottom + room > scroller.contentY + scroller.height)
            return Math.min(scroller.contentHeight - scroller.height, bottom + room - scroller.height)
        return scroller.contentY
    }
    // The item, or the nearest one around it, that shows whole with the controls in it; none.
    function shownWith(item) {
        for (let p = item; p && p !== scroller.contentItem; p = p.parent) {
            if (p.showsWhole === true)
                return p
        }
        return null
    }
    // Nothing comes before it in the focus chain, which wraps round from the last control to the first.
    function isFirstControl(item) {
        const previous = item.nextItemInFocusChain(false)
        return !previous || previous === item || isAfter(previous, item)
    }

    // A click on the shadow, or on the window's clear part beside the panel, is a click beside the panel: it
    // goes away, as for any click elsewhere. A press comes at the corner of the screen's pixel it hit: one on
    // the pixel at the card's edge, which the card covers by half or more, lies up to a pixel outside it.
    MouseArea {
        anchors.fill: parent
        enabled: panel.shadowMargin > 0
        onPressed: mouse => {
            const pixel = 1 / Screen.devicePixelRatio
            const at = mapToItem(surface, mouse.x, mouse.y)
            const inside = at.x >= -pixel && at.y >= -pixel && at.x < surface.width + pixel &&
                    at.y < surface.height + pixel
            mouse.accepted = !inside
            if (!inside)
                Presenter.dismiss()
        }
    }

    // The panel with its shadow, where the window puts it, inside the window and never taller than it.
    Item {
        id: card
        objectName: "vantor.card"
        width: parent.width
        height: Math.min(panel.implicitHeight, panel.height)
        y: Math.max(0, Math.min(panel.cardY, panel.height - height))

        SoftShadow {
            objectName: "vantor.shadow"
            visible: panel.shadowMargin > 0
            anchors.fill: parent
            anchors.topMargin: Style.panelShadowOffset
            anchors.bottomMargin: -Style.panelShadowOffset
            spread: panel.shadowMargin
            blurRadius: Style.panelShadowBlur
            cornerRadius: surface.radius
            color: Style.panelShadow
        }

        Rectangle {
            id: surface
            objectName: "vantor.surface"
            x: panel.shadowMargin
            y: panel.shadowMargin
            width: Style.panelWidth
            height: card.height - 2 * panel.shadowMargin
            radius: panel.shadowMargin > 0 ? Style.panelRadius : 0
            color: Style.window
        }

        Flickable {
            id: scroller
            objectName: "vantor.scroller"
            anchors.fill: surface
            contentWidth: width
            contentHeight: panel.naturalHeight
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            clip: interactive
            ScrollBar.vertical: PanelScrollBar {
                pages: screens
                room: scroller.height - 2 * Style.panelPadding
            }
            // Another screen starts at its top.
            Connections {
                target: ViewModel
                function onScreenChanged() { scroller.contentY = 0 }
            }

            ColumnLayout {
                id: column
                x: Style.panelPadding
                y: Style.panelPadding
                width: Style.contentWidth
                spacing: Style.sectionSpacing

                // The screen, with the header, the error banner and the footer it shows.
                ScreenStack {
                    id: screens
                    objectName: "vantor.screens"
                    Layout.fillWidth: true
                    alignBottom: panel.fixedBottom
                    shownHeight: scroller.contentY + scroller.height - 2 * Style.panelPadding
                    // Coming back, the control that opened the screen takes the focus again; a screen opened
                    // from the keyboard gives it to its first control, which a screen reader then reads.
                    property bool opening: false
                    onLeaving: name => {
                        panel.screenOpeners[name] = panel.focusedControlName()
                        opening = true
                    }
                    onEntered: name => {
                        const opener = panel.screenOpeners[name]
                        delete panel.screenOpeners[name]
                        if (opener)
                            panel.returnFocus(opener)
                        else if (opening && Presenter.keyboardNavigation)
                            panel.returnFocus("")
                        opening = false
                    }
                }
            }
        }

        // The outline, over the content that scrolls beneath it.
        Rectangle {
            anchors.fill: surface
            radius: surface.radius
            color: "transparent"
            border.width: 1
            border.color: Style.panelOutline
            Accessible.ignored: true
        }
    }

    // The menu of the footer shown, the panel's one: a page and its footer go with their screen. Read and
    // built the first time it opens.
    Loader {
        id: moreMenu
        function open() {
            if (!screens.page || !screens.page.footer)
                return
            if (!item)
                setSource("FooterMenu.qml", { panel: panel, screens: screens })
            item.open()
        }
        // Put away, the panel takes its menu with it, to show again as at its first opening; a question stays
        // open until it is answered.
        Connections {
            target: moreMenu.item ? panel.Window.window : null
            function onVisibleChanged() {
                if (!panel.Window.window.visible)
                    moreMenu.item.close()
            }
        }
    }

    // The two questions are read and built the first time they are asked: the first frame does without them.
    Loader {
        id: unbindDialog
        function open() {
            panel.questionOpener = panel.focusedControlName()
            if (!item)
                setSource("UnbindDialog.qml", { parent: panel })
            item.open()
        }
        Connections {
            target: Presenter
            function onUnbindQuestionRequested() { unbindDialog.open() }
        }
        Connections {
            target: unbindDialog.item
            function onClosed() { panel.returnFocus(panel.questionOpener) }
        }
    }

    Loader {
        id: replaceDialog
        readonly property bool pending: ViewModel.replaceAccountPending
        function build() {
            if (pending && !item)
                setSource("ReplaceAccountDialog.qml", { parent: panel })
        }
        onPendingChanged: {
            if (pending)
                panel.questionOpener = panel.focusedControlName()
            build()
        }
        Component.onCompleted: build()
        Connections {
            target: replaceDialog.item
            function onClosed() { panel.returnFocus(panel.questionOpener) }
        }
    }
}
