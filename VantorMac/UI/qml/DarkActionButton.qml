import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Vantor.Panel

// The primary full-width button: dark gradient, light stroke, soft shadow; half opacity when disabled.
PanelButton {
    id: button
    focusRadius: Style.darkButtonRadius
    property string title
    property string systemImage
    property bool disabled: false

    text: title
    enabled: !disabled
    opacity: disabled ? 0.5 : 1.0
    Layout.fillWidth: true
    // Side by side, buttons share the row equally.
    Layout.preferredWidth: 1
    implicitWidth: label.implicitWidth + Style.buttonPadding
    implicitHeight: Math.max(Style.darkButtonHeight, label.implicitHeight + Style.buttonVerticalPadding)
    Accessible.name: title

    background: Item {
        SoftShadow {
            x: -Style.shadowSpread
            y: -Style.shadowSpread + Style.shadowOffset
            width: parent.width + 2 * Style.shadowSpread
            height: parent.height + 2 * Style.shadowSpread
            spread: Style.shadowSpread
            cornerRadius: Style.darkButtonRadius
            blurRadius: Style.shadowBlur
            color: Style.buttonShadow
        }
        Rectangle {
            anchors.fill: parent
            radius: Style.darkButtonRadius
            gradient: Gradient {
                GradientStop { position: 0.0; color: Style.darkButtonTop }
                GradientStop { position: 1.0; color: Style.dark }
            }
            border.width: 1
            border.color: Style.darkButtonStroke
        }
    }

    contentItem: Item {
        RowLayout {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: Style.darkButtonIconSpacing
            Icon {
                symbol: button.systemImage
                size: Style.rowSymbol
                tint: Style.inverseText
                Layout.alignment: Qt.AlignVCenter
            }
            Text {
                text: button.title
                textFormat: Text.PlainText
                color: Style.inverseText
                font.pixelSize: Style.labelSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                Accessible.ignored: true
            }
        }
    }
}
