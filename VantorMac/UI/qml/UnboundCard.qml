import QtQuick
import QtQuick.Layouts
import Vantor.Panel

VantorCard {
    MascotView {
        size: 110
        Layout.alignment: Qt.AlignHCenter
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "用手机控制这台 Mac"
        textFormat: Text.PlainText
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: Presenter.tint("primary")
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "点下面的按钮后，用 iPhone 上的 Vantor 扫码或输入 6 位连接码即可绑定。"
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Presenter.tint("secondary")
    }
}
