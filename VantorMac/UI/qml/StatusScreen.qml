import QtQuick
import QtQuick.Layouts
import Vantor.Panel

// The main screen: setup needed, pairing, paired or not paired, in that order of precedence.
ColumnLayout {
    id: screen
    readonly property int branch: ViewModel.statusBranch

    objectName: "vantor.statusScreen"
    spacing: Style.sectionSpacing

    // One branch shows; the view model's StatusBranch value picks it, in that enumeration's order. Each is
    // its own file, read when first shown: the first frame does without the others.
    Loader {
        id: branchView
        Layout.fillWidth: true
    }
    onBranchChanged: showBranch()
    Component.onCompleted: showBranch()

    function showBranch() {
        const files = ["StatusSetupBranch.qml", "StatusPairingBranch.qml", "StatusPairedBranch.qml",
                       "StatusUnpairedBranch.qml"]
        branchView.source = files[branch]
    }
}
