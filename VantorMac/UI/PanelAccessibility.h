#pragma once

// What a screen reader learns about the panel's controls (PanelButton.qml and the buttons built on it, and
// the entries of the "more" menu).
//
// Qt Quick 6.4 gives every button-like control the push-button role whatever its Accessible.role says (a
// link is read as a button), never reports a disabled control as disabled, and gives menu entries no press
// action. The panel's controls therefore get an accessible interface of their own: the role their
// `accessibleRole` property names, the name and description of their Accessible properties, disabled while
// the control is, checkable for a switch (`isSwitch`) and checked while it is on (`switchOn`), and the press
// action. While a question is open (the panel's `questionOpen`), the controls behind it are neither shown
// nor pressable, nor are those of a screen's page as it fades out (not `current`).

class QObject;
class QString;
class QAccessibleInterface;

namespace VantorMac::PanelAccessibility {

// Installs the interface for the panel's controls, once per process; other items keep Qt Quick's own.
void install();

// The factory itself, for tests: an interface for a panel control, else none.
QAccessibleInterface* interfaceFor(const QString& className, QObject* object);

} // namespace VantorMac::PanelAccessibility
