import QtQuick
import Vantor.Panel

// The permissions screen; its back button returns to the main screen.
PermissionsScreen {
    id: page
    onBack: page.model.selectScreen("status")
}
