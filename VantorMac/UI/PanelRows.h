#pragma once

// The values PanelViewModel hands to QML beyond plain texts and flags: the screen shown and one type per kind
// of row, each a gadget whose properties QML reads by name (a row list gives them as roles, see
// PanelRowList.h). PanelLogic decides every value; these types only carry them. A row with a control names
// what pressing it does (`action`, PanelLogic::Action::none for a row without one).

#include "VantorMac/UI/PanelLogic.h"

#include <QList>
#include <QObject>
#include <QString>

namespace VantorMac {

// The screen shown, as the screen table gives it.
struct ScreenView {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString qmlFile MEMBER qmlFile)
    Q_PROPERTY(bool standsAlone MEMBER standsAlone)
    Q_PROPERTY(bool hasBack MEMBER hasBack)

public:
    QString name;
    QString qmlFile;
    bool standsAlone = false;
    bool hasBack = false;

    bool operator==(const ScreenView&) const = default;
};

// A line of the status card, or the divider between two. The sleep line is a switch: it has an action and is
// on or off.
struct StatusCardRow {
    Q_GADGET
    Q_PROPERTY(bool divider MEMBER divider)
    Q_PROPERTY(QString symbol MEMBER symbol)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(QString value MEMBER value)
    Q_PROPERTY(VantorMac::PanelLogic::Tint tint MEMBER tint)
    Q_PROPERTY(VantorMac::PanelLogic::Action action MEMBER action)
    Q_PROPERTY(bool on MEMBER on)

public:
    bool divider = false;
    QString symbol;
    QString label;
    QString value;
    PanelLogic::Tint tint = PanelLogic::Tint::secondary;
    PanelLogic::Action action = PanelLogic::Action::none;
    bool on = false;

    bool operator==(const StatusCardRow&) const = default;
};

// A component of the setup wizard card: its mark, and its detail as a text or as a control (a link, or the
// button that opens its login).
struct WizardRow {
    Q_GADGET
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(VantorMac::PanelLogic::Tint iconTint MEMBER iconTint)
    Q_PROPERTY(QString detailText MEMBER detailText)
    Q_PROPERTY(VantorMac::PanelLogic::Tint detailTint MEMBER detailTint)
    Q_PROPERTY(bool showsText MEMBER showsText)
    Q_PROPERTY(bool isLink MEMBER isLink)
    Q_PROPERTY(VantorMac::PanelLogic::Action action MEMBER action)

public:
    QString title;
    QString icon;
    PanelLogic::Tint iconTint = PanelLogic::Tint::secondary;
    QString detailText;
    PanelLogic::Tint detailTint = PanelLogic::Tint::secondary;
    bool showsText = false;
    bool isLink = false;
    PanelLogic::Action action = PanelLogic::Action::none;

    bool operator==(const WizardRow&) const = default;
};

// A component of the environment check.
struct SetupRow {
    Q_GADGET
    Q_PROPERTY(QString symbol MEMBER symbol)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(VantorMac::PanelLogic::Tint tint MEMBER tint)
    Q_PROPERTY(QString mark MEMBER mark)
    Q_PROPERTY(VantorMac::PanelLogic::Tint markTint MEMBER markTint)

public:
    QString symbol;
    QString title;
    QString detail;
    PanelLogic::Tint tint = PanelLogic::Tint::secondary;
    QString mark;
    PanelLogic::Tint markTint = PanelLogic::Tint::secondary;

    bool operator==(const SetupRow&) const = default;
};

// One part of a permission: "Terminal · 未授权" and the colour of its dot.
struct PermissionSubitemRow {
    Q_GADGET
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(VantorMac::PanelLogic::Tint tint MEMBER tint)

public:
    QString text;
    PanelLogic::Tint tint = PanelLogic::Tint::secondary;

    bool operator==(const PermissionSubitemRow&) const = default;
};

// A permission with its state and its one action: a button (`action` set) or, granted or with nothing to
// do, its state in words.
struct PermissionRow {
    Q_GADGET
    Q_PROPERTY(QString itemId MEMBER id)
    Q_PROPERTY(QString icon MEMBER icon)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QString reason MEMBER reason)
    Q_PROPERTY(QString stateText MEMBER stateText)
    Q_PROPERTY(QList<VantorMac::PermissionSubitemRow> subitems MEMBER subitems)
    Q_PROPERTY(QString actionText MEMBER actionText)
    Q_PROPERTY(bool actionDark MEMBER actionDark)
    Q_PROPERTY(VantorMac::PanelLogic::Tint labelTint MEMBER labelTint)
    Q_PROPERTY(bool granted MEMBER granted)
    Q_PROPERTY(VantorMac::PanelLogic::Action action MEMBER action)

public:
    QString id;
    QString icon;
    QString title;
    QString detail;
    QString reason;
    QString stateText;
    QList<PermissionSubitemRow> subitems;
    QString actionText;
    bool actionDark = false;
    PanelLogic::Tint labelTint = PanelLogic::Tint::primary;
    bool granted = false;
    PanelLogic::Action action = PanelLogic::Action::none;

    bool operator==(const PermissionRow&) const = default;
};

// A line of the "更多设置" menu: an entry, or a separator.
struct MenuRow {
    Q_GADGET
    Q_PROPERTY(VantorMac::PanelLogic::MenuEntry entry MEMBER entry)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(bool separator MEMBER separator)
    Q_PROPERTY(bool destructive MEMBER destructive)
    // Named apart from the menu item's own `action`.
    Q_PROPERTY(VantorMac::PanelLogic::Action entryAction MEMBER action)

public:
    PanelLogic::MenuEntry entry = PanelLogic::MenuEntry::separator;
    QString title;
    bool separator = false;
    bool destructive = false;
    PanelLogic::Action action = PanelLogic::Action::none;

    bool operator==(const MenuRow&) const = default;
};

} // namespace VantorMac
