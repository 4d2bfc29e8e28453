import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The panel: fixed width, as tall as its content up to the height its screen allows, beyond which the
// content scrolls. Screen, error banner and footer, padded and spaced by the style.
Item {
    id: panel
    required property QtObject model
    // The tallest the panel may be (0: no limit); the window sets it from the screen it opens on.
    property int maximumHeight: 0
    readonly property int naturalHeight: Math.ceil(column.implicitHeight + 2 * Style.panelPadding)

    objectName: "vantor.panel"
    width: Style.panelWidth
    implicitWidth: Style.panelWidth
    implicitHeight: maximumHeight > 0 ? Math.min(naturalHeight, maximumHeight) : naturalHeight
    height: implicitHeight
    Accessible.role: Accessible.Pane
    Accessible.name: "Vantor"

    // Opens one of the panel's popups by name, as a reviewer's preview needs ("moreMenu", "unbindDialog").
    function openPopup(name) {
        if (name === "moreMenu")
            footer.openMenu()
        else if (name === "unbindDialog")
            unbindDialog.open()
    }

    // Esc goes back from a sub-screen and puts the panel away on the first one. An open question or menu
    // takes Esc first.
    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: Presenter.goBack(panel.model)
    }

    // Whatever takes the keyboard's focus is scrolled into view, with a little room around it.
    Connections {
        target: panel.Window.window
        function onActiveFocusItemChanged() { panel.scrollIntoView(panel.Window.activeFocusItem) }
    }
    function scrollIntoView(item) {
        if (!item || !scroller.interactive)
            return
        let inside = false
        for (let p = item.parent; p; p = p.parent) {
            if (p === scroller.contentItem) {
                inside = true
                break
            }
        }
        if (!inside)
            return
        const room = Style.sectionSpacing
        const r = item.mapToItem(scroller.contentItem, 0, 0, item.width, item.height)
        const bottom = scroller.contentHeight - scroller.height
        if (r.y - room < scroller.contentY)
            scroller.contentY = Math.max(0, r.y - room)
        else if (r.y + r.height + room > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(bottom, r.y + r.height + room - scroller.height)
    }

    Flickable {
        id: scroller
        objectName: "vantor.scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: panel.naturalHeight
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        clip: interactive
        ScrollBar.vertical: PanelScrollBar {}
        // Another screen starts at its top.
        Connections {
            target: panel.model
            function onScreenChanged() { scroller.contentY = 0 }
        }

        ColumnLayout {
            id: column
            x: Style.panelPadding
            y: Style.panelPadding
            width: Style.contentWidth
            spacing: Style.sectionSpacing

            ScreenStack {
                id: screens
                model: panel.model
                Layout.fillWidth: true
            }

            ErrorBanner {
                model: panel.model
                visible: panel.model.hasErrorMessage
                message: visible ? panel.model.errorMessage : ""
            }

            PanelFooter {
                id: footer
                model: panel.model
                visible: !ViewModel.screen.standsAlone
                Layout.fillWidth: true
                onUnbindRequested: unbindDialog.open()
            }
        }
    }

    // The two questions are read and built the first time they are asked: the first frame does without them.
    Loader {
        id: unbindDialog
        function open() {
            if (!item)
                setSource("UnbindDialog.qml", { parent: panel, model: panel.model })
            item.open()
        }
    }

    Loader {
        id: replaceDialog
        readonly property bool pending: panel.model.isAccountReplacementPending
        function build() {
            if (pending && !item)
                setSource("ReplaceAccountDialog.qml", { parent: panel, model: panel.model })
        }
        onPendingChanged: build()
        Component.onCompleted: build()
    }
}
