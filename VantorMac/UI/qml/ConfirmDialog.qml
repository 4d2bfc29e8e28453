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

    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(Style.dialogWidth, (parent ? parent.width : Style.dialogWidth) - 2 * Style.sectionSpacing)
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

    // The panel dims under the question; its shadow, outside it, does not.
    Overlay.modal: Item {
        Rectangle {
            readonly property int inset: dialog.parent && dialog.parent.shadowMargin ? dialog.parent.shadowMargin : 0
            anchors.fill: parent
            anchors.margins: inset
            radius: inset > 0 ? Style.panelRadius : 0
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
