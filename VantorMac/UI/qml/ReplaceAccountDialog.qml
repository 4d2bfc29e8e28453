import QtQuick
import Vantor.Panel

// "替换当前账号？": open while the model asks it; only the confirm button starts pairing, any other way of
// closing it keeps the account.
ConfirmDialog {
    id: dialog
    readonly property bool pending: ViewModel.replaceAccountPending

    objectName: "vantor.replaceAccountDialog"
    title: "替换当前账号？"
    message: ViewModel.replaceAccountMessage
    confirmText: "替换账号"
    confirmAction: Logic.Action.replaceAccount
    cancelAction: Logic.Action.keepAccount
    onPendingChanged: pending ? open() : close()
    Component.onCompleted: if (pending) open()
}
