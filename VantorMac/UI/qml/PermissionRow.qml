import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// One permission: symbol, title, what it is for, its parts, and the one action that fits its state. A focus
// scope: when its button turns into the state in words under the focus, the row keeps the focus (and a
// screen reader reads it with its new state) until the user moves on from there.
FocusScope {
    id: row
    property string itemId
    property string icon
    property string title
    property string detail
    property string reason
    property string stateText
    // PermissionSubitemRow values: {text, tint}.
    property var subitems: []
    property string actionText
    property bool actionDark
    property int labelTint
    property bool granted
    // The button's action; none: the state in words instead of a button.
    property int action

    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 2 * Style.rowPadding
    Accessible.role: Accessible.StaticText
    // Read as one statement that says where the permission stands: "开机自动运行，未授权，重启后…".
    objectName: "vantor.permissionRow." + itemId
    Accessible.name: [title, stateText, detail, reason].filter(part => !!part).join("，")
    // Its button, or the row itself holding the focus, scrolls it into view whole (Panel.qml).
    readonly property bool showsWhole: true
    // The ring shows while the row itself holds the keyboard's focus, not a control inside it.
    readonly property bool visualFocus: Window.activeFocusItem === row && Presenter.keyboardNavigation

    // Holding the focus itself, the row passes Tab and Shift+Tab on from its place: left to the window, which
    // knows only the controls in the chain, they would start again at the top or the bottom.
    Keys.onTabPressed: event => row.moveFocus(event, true)
    Keys.onBacktabPressed: event => row.moveFocus(event, false)
    function moveFocus(event, forward) {
        event.accepted = Window.activeFocusItem === row
        if (event.accepted)
            nextItemInFocusChain(forward).forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    FocusRing {
        controlRadius: Style.smallRadius
    }

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.topMargin: Style.rowPadding
        anchors.bottomMargin: Style.rowPadding
        spacing: Style.rowSpacing
        Item {
            implicitWidth: Style.permissionSymbolWidth
            implicitHeight: Style.rowSymbolHeight
            Layout.alignment: Qt.AlignTop
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: row.icon
                size: Style.headingSize
                tint: Style.secondary
            }
        }
        ColumnLayout {
            spacing: Style.textSpacing
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Text {
                text: ViewModel.keepPhrasesTogether(row.title)
                textFormat: Text.PlainText
                font.pixelSize: Style.labelSize
                font.weight: Font.Medium
                color: Style.primary
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                text: ViewModel.keepPhrasesTogether(row.detail)
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.secondary
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            Text {
                objectName: "vantor.permissionReason"
                visible: text.length > 0
                text: ViewModel.keepPhrasesTogether(row.reason)
                textFormat: Text.PlainText
                font.pixelSize: Style.captionSize
                color: Style.secondary
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
            ColumnLayout {
                visible: row.subitems.length > 0
                spacing: Style.subitemSpacing
                Layout.topMargin: Style.textSpacing
                Repeater {
                    model: row.subitems
                    delegate: RowLayout {
                        required property var modelData
                        spacing: Style.smallGap
                        Rectangle {
                            implicitWidth: Style.smallGap
                            implicitHeight: Style.smallGap
                            radius: Style.smallGap / 2
                            color: Style.tint(modelData.tint)
                        }
                        Text {
                            text: modelData.text
                            textFormat: Text.PlainText
                            font.pixelSize: Style.captionSize
                            color: Style.secondary
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
        Item { implicitWidth: Style.cardSpacing }
        // Granted, or nothing to open or do here: the state in words, not a button.
        RowLayout {
            objectName: "vantor.permissionState." + row.itemId
            visible: row.action === Logic.Action.none
            spacing: Style.tightSpacing
            Layout.alignment: Qt.AlignTop
            Icon {
                visible: row.granted
                symbol: "checkmark.circle"
                size: Style.smallSymbol
                tint: Style.green
            }
            Text {
                text: row.actionText
                textFormat: Text.PlainText
                font.pixelSize: Style.footnoteSize
                color: Style.textTint(row.labelTint)
                Accessible.ignored: true
            }
        }
        CapsuleButton {
            objectName: "vantor.permissionAction." + row.itemId
            visible: row.action !== Logic.Action.none
            Layout.alignment: Qt.AlignTop
            text: row.actionText
            dark: row.actionDark
            panelAction: row.action
            actionItem: row.itemId
        }
    }
}
