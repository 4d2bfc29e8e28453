import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The two ways to pair: the QR code, and the connection code that copies itself when clicked.
VantorCard {
    id: card
    property QtObject model
    readonly property var characters: Presenter.codeCharacters(model.formattedCode)

    // QR area.
    Item {
        Layout.fillWidth: true
        implicitHeight: 220
        Rectangle {
            anchors.centerIn: parent
            width: 220
            height: 220
            radius: 14
            color: "white"
            visible: !qr.empty
            Accessible.role: Accessible.Graphic
            Accessible.name: "配对二维码，请用 iPhone 上的 Vantor 扫描"
            CrispImage {
                id: qr
                x: 10
                y: 10
                width: 200
                height: 200
                image: card.model.qrImage
            }
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: qr.empty
            running: visible
            Accessible.name: "正在生成二维码"
        }
    }

    // Code area.
    Text {
        visible: card.model.codeUnavailable
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "连接码暂不可用，请扫码"
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Presenter.tint("orange")
    }
    Text {
        visible: !card.model.codeUnavailable
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "或在手机上输入连接码"
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: Presenter.tint("secondary")
    }
    AbstractButton {
        id: codeButton
        objectName: "vantor.pairingCode"
        visible: !card.model.codeUnavailable
        Layout.fillWidth: true
        implicitHeight: 48
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: Presenter.codeAccessibilityLabel(card.model.formattedCode)
        Accessible.description: "点按复制"
        ToolTip.visible: hovered
        ToolTip.text: "复制 6 位连接码"
        onClicked: card.model.copyCode()
        background: Item {}
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 6
                Repeater {
                    model: card.characters
                    delegate: Item {
                        required property string modelData
                        required property int index
                        // The second group of three stands a little apart.
                        width: 40 + (index === 3 ? 8 : 0)
                        height: 48
                        Rectangle {
                            x: index === 3 ? 8 : 0
                            width: 40
                            height: 48
                            radius: 10
                            color: Presenter.tint("primary", 0.06)
                            Text {
                                anchors.centerIn: parent
                                text: modelData
                                textFormat: Text.PlainText
                                font.pixelSize: 26
                                font.weight: Font.DemiBold
                                font.family: "monospace"
                                color: Presenter.tint("primary")
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
        }
    }
    RowLayout {
        id: copiedLabel
        Layout.alignment: Qt.AlignHCenter
        spacing: 4
        opacity: card.model.copied && !card.model.codeUnavailable ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            enabled: !Presenter.reduceMotion
            NumberAnimation { duration: 180; easing.type: Easing.InOutQuad }
        }
        Icon { symbol: "checkmark"; size: 11; tint: Presenter.tint("green") }
        Text {
            text: "已复制"
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: Presenter.tint("green")
        }
    }

    // Countdown.
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 5
        Icon { symbol: "clock"; size: 11; tint: Presenter.tint("secondary") }
        Text {
            text: Presenter.countdownText(card.model.secondsRemaining, card.model.codeUnavailable)
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: Presenter.tint("secondary")
        }
    }
}
