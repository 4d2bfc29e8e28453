import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// A question with "取消" and one destructive button, drawn as one of the panel's cards over a dimmed panel.
// "取消" has the focus when it opens, so a stray Return or Enter cancels; the destructive button acts only
// when chosen (clicked, or reached with Tab and pressed). Esc cancels. The answer goes to the presenter as
// the question's confirm or cancel action; closing it any other way is cancelling.
Dialog {
    id: dialog
    property string message
    property string confirmText
    property int confirmAction: Logic.Action.none
    property int cancelAction: Logic.Action.none
    property bool answered: false

    // The surface of the card of the panel it asks over (its parent), in the window: the window may be far
    // larger than the card, and only the card shows and takes the pointer. The question is centred on the
    // surface and kept inside it.
    readonly property rect area: parent ? parent.surfaceRect : Qt.rect(0, 0, 0, 0)

    modal: true
    focus: true
    x: Math.round(area.x + (area.width - width) / 2)
    y: Math.round(area.y + (area.height - height) / 2)
    leftMargin: area.x
    topMargin: area.y
    rightMargin: Overlay.overlay ? Math.max(0, Overlay.overlay.width - area.x - area.width) : 0
    bottomMargin: Overlay.overlay ? Math.max(0, Overlay.overlay.height - area.y - area.height) : 0
    width: Math.min(Style.dialogWidth, area.width - 2 * Style.sectionSpacing)
    padding: Style.dialogPadding
    topPadding: Style.cardSpacing
    closePolicy: Popup.CloseOnEscape
    onAboutToShow: answered = false
    onClosed: {
        if (!answered)
            Presenter.perform(cancelAction)
    }
    function answer(confirm) {
        answered = true
        close()
        Presenter.perform(confirm ? confirmAction : cancelAction)
    }
    onOpened: cancelButton.forceActiveFocus(Presenter.keyboardNavigation ? Qt.TabFocusReason : Qt.OtherFocusReason)

    // The panel's surface dims under the question, with its rounded corners where it has them; the rest of
    // the window (the card's shadow, the clear room beside the card) does not.
    Overlay.modal: Item {
        Rectangle {
            objectName: "vantor.dialogScrim"
            x: dialog.area.x
            y: dialog.area.y
            width: dialog.area.width
            height: dialog.area.height
            radius: dialog.parent && dialog.parent.shadowMargin > 0 ? Style.panelRadius : 0
            color: Style.dialogScrim
        }
    }

    background: Item {
        SoftShadow {
            anchors.fill: parent
            anchors.margins: -Style.popupShadowSpread
            anchors.topMargin: -Style.popupShadowSpread + Style.popupShadowOffset
            anchors.bottomMargin: -Style.popupShadowSpread - Style.popupShadowOffset
            spread: Style.popupShadowSpread
            blurRadius: Style.popupShadowBlur
            cornerRadius: Style.dialogRadius
            color: Style.popupShadow
        }
        Rectangle {
            anchors.fill: parent
            radius: Style.dialogRadius
            color: Style.popupFill
            border.width: 1
            border.color: Style.popupStroke
        }
    }

    header: Text {
        text: dialog.title
        textFormat: Text.PlainText
        font.pixelSize: Style.headingSize
        font.weight: Font.DemiBold
        color: Style.primary
        wrapMode: Text.Wrap
        topPadding: Style.dialogPadding
        leftPadding: Style.dialogPadding
        rightPadding: Style.dialogPadding
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    contentItem: Text {
        text: ViewModel.keepPhrasesTogether(dialog.message)
        Accessible.name: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Style.bodySize
        color: Style.secondary
    }

    // "取消" first, the destructive choice last.
    footer: RowLayout {
        spacing: Style.cardSpacing
        DialogButton {
            id: cancelButton
            objectName: "vantor.dialogCancel"
            title: "取消"
            Layout.leftMargin: Style.dialogPadding
            Layout.bottomMargin: Style.dialogPadding
            onClicked: dialog.answer(false)
        }
        DialogButton {
            objectName: "vantor.dialogConfirm"
            title: dialog.confirmText
            destructive: true
            Layout.rightMargin: Style.dialogPadding
            Layout.bottomMargin: Style.dialogPadding
            onClicked: dialog.answer(true)
        }
    }
}
