import QtQuick
import Vantor.Panel

// "解除绑定？": confirming clears this computer's credentials and stops the background service.
ConfirmDialog {
    objectName: "vantor.unbindDialog"
    title: "解除绑定？"
    message: "将清除本机 Kivo 凭据并停止后台服务。"
    confirmText: "解除绑定"
    confirmAction: Logic.Action.confirmUnbind
}
