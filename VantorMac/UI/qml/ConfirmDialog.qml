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
    width: Math.min(300, (parent ? parent.width : 300) - 24)
    closePolicy: Popup.CloseOnEscape

    contentItem: Text {
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Presenter.tint("primary")
    }

    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.25)
    }

    // "取消" first, the destructive choice last.
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "vantor.dialogCancel"
            text: "取消"
            Layout.bottomMargin: 12
            onClicked: dialog.reject()
        }
        Button {
            objectName: "vantor.dialogConfirm"
            text: dialog.confirmText
            palette.buttonText: "#d70015"
            Layout.rightMargin: 12
            Layout.bottomMargin: 12
            onClicked: {
                dialog.close()
                dialog.confirmed()
            }
        }
    }
}
