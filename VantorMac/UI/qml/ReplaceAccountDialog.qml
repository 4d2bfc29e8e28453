import QtQuick
import Vantor.Panel

// "替换当前账号？": open while the model asks it; only the confirm button starts pairing.
ConfirmDialog {
    id: dialog
    property QtObject model
    readonly property bool pending: dialog.model.isAccountReplacementPending

    objectName: "vantor.replaceAccountDialog"
    title: "替换当前账号？"
    message: ViewModel.replaceAccountMessage
    confirmText: "替换账号"
    onPendingChanged: pending ? open() : close()
    Component.onCompleted: if (pending) open()
    // Any way of closing it ends the question.
    onClosed: if (dialog.model.isAccountReplacementPending) dialog.model.isAccountReplacementPending = false
    onConfirmed: {
        dialog.model.isAccountReplacementPending = false
        dialog.model.startPairing()
    }
}
