import QtQuick
import QtQuick.Layouts
import Vantor.Panel

VantorCard {
    MascotView {
        size: Style.heroMascotSize
        Layout.alignment: Qt.AlignHCenter
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "用手机控制这台 Mac"
        textFormat: Text.PlainText
        font.pixelSize: Style.headingSize
        font.weight: Font.DemiBold
        color: Style.primary
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        readonly property string sentence: "点下面的按钮后，用 iPhone 上的 Vantor 扫码或输入 6 位连接码即可绑定。"
        text: ViewModel.keepPhrasesTogether(sentence)
        Accessible.name: sentence
        textFormat: Text.PlainText
        font.pixelSize: Style.bodySize
        color: Style.secondary
    }
}
