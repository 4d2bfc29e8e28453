import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// A question with "取消" and one destructive button.
Dialog {
    id: dialog
    property string message
    property string confirmText
    signal confirmed()

    modal: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(Style.dialogWidth, (parent ? parent.width : Style.dialogWidth) - 2 * Style.sectionSpacing)
    closePolicy: Popup.CloseOnEscape

    contentItem: Text {
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: Style.bodySize
        color: Style.primary
    }

    Overlay.modal: Rectangle {
        color: Style.dialogScrim
    }

    // "取消" first, the destructive choice last.
    footer: RowLayout {
        spacing: Style.cardSpacing
        Item { Layout.fillWidth: true }
        Button {
            objectName: "vantor.dialogCancel"
            text: "取消"
            Layout.bottomMargin: Style.sectionSpacing
            onClicked: dialog.reject()
        }
        Button {
            objectName: "vantor.dialogConfirm"
            text: dialog.confirmText
            palette.buttonText: Style.destructive
            Layout.rightMargin: Style.sectionSpacing
            Layout.bottomMargin: Style.sectionSpacing
            onClicked: {
                dialog.close()
                dialog.confirmed()
            }
        }
    }
}
