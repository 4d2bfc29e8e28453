import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The two ways to pair: the QR code, and the connection code that copies itself when clicked.
VantorCard {
    id: card
    readonly property var characters: ViewModel.codeCharacters

    // QR area.
    Item {
        Layout.fillWidth: true
        implicitHeight: Style.qrFrame
        Rectangle {
            anchors.centerIn: parent
            width: Style.qrFrame
            height: Style.qrFrame
            radius: Style.qrRadius
            color: Style.qrBackground
            visible: !qr.empty
            Accessible.role: Accessible.Graphic
            Accessible.name: "配对二维码，请用 iPhone 上的 Vantor 扫描"
            CrispImage {
                id: qr
                x: Style.qrInset
                y: Style.qrInset
                width: Style.qrFrame - 2 * Style.qrInset
                height: Style.qrFrame - 2 * Style.qrInset
                image: ViewModel.qrImage
            }
        }
        Spinner {
            anchors.centerIn: parent
            size: Style.largeSpinnerSize
            visible: qr.empty
            running: visible
            Accessible.name: "正在生成二维码"
        }
    }

    // Code area.
    Text {
        visible: ViewModel.codeUnavailable
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "连接码暂不可用，请扫码"
        textFormat: Text.PlainText
        font.pixelSize: Style.footnoteSize
        color: Style.orangeText
    }
    Text {
        visible: !ViewModel.codeUnavailable
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "或在手机上输入连接码"
        textFormat: Text.PlainText
        font.pixelSize: Style.bodySize
        color: Style.secondary
    }
    PanelButton {
        id: codeButton
        focusRadius: Style.codeBoxRadius
        objectName: "vantor.pairingCode"
        visible: !ViewModel.codeUnavailable
        Layout.fillWidth: true
        implicitHeight: Style.codeBoxHeight
        Accessible.name: ViewModel.codeAccessibilityLabel
        Accessible.description: "点按复制"
        toolTip: "复制 6 位连接码"
        panelAction: Logic.Action.copyCode
        background: Item {}
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: Style.codeBoxSpacing
                Repeater {
                    model: card.characters
                    delegate: Item {
                        required property string modelData
                        required property int index
                        readonly property int gap: index === 3 ? Style.codeGroupGap : 0
                        width: Style.codeBoxWidth + gap
                        height: Style.codeBoxHeight
                        Rectangle {
                            x: parent.gap
                            width: Style.codeBoxWidth
                            height: Style.codeBoxHeight
                            radius: Style.codeBoxRadius
                            color: Style.faintFill
                            Text {
                                objectName: "vantor.codeDigit"
                                anchors.centerIn: parent
                                text: modelData
                                textFormat: Text.PlainText
                                font.pixelSize: Style.codeDigitSize
                                font.weight: Font.DemiBold
                                font.family: Style.codeFontFamily
                                color: Style.primary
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
        spacing: Style.smallGap
        opacity: ViewModel.copiedShown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            enabled: !Presenter.reduceMotion
            NumberAnimation { duration: Style.fadeDuration; easing.type: Easing.InOutQuad }
        }
        Icon { symbol: "checkmark"; size: Style.smallSymbol; tint: Style.green }
        Text {
            text: "已复制"
            textFormat: Text.PlainText
            font.pixelSize: Style.captionSize
            color: Style.greenText
        }
    }

    // Countdown.
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: Style.iconTextSpacing
        Icon { symbol: "clock"; size: Style.smallSymbol; tint: Style.secondary }
        Text {
            text: ViewModel.countdownText
            textFormat: Text.PlainText
            font.pixelSize: Style.captionSize
            color: Style.secondary
        }
    }
}
