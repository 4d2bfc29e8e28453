#pragma once

#include "VantorMac/State/Values.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace VantorMac {

// A named part of a permission item, with its own state.
struct PermissionSubitem {
    QString id;
    QString title;
    PermissionState state = PermissionState::unknown;
    std::optional<QString> bundleIdentifier; // automation targets only
    bool requestable = false;                // the app can ask for this part's consent itself

    bool operator==(const PermissionSubitem&) const = default;
};

struct PermissionItem {
    QString id;
    QString title;
    QString detail;
    bool required = false;
    PermissionState state = PermissionState::unknown;
    std::optional<QUrl> settingsUrl; // where the user grants it; none where the system has no such page
    bool supportsAuthorizationRequest = false;
    QList<PermissionSubitem> subitems;
    // Why the item is in its state, in a few words, where this system knows and it helps; empty otherwise.
    QString reason;

    bool operator==(const PermissionItem&) const = default;
};

struct PermissionSnapshot {
    Q_GADGET
    Q_PROPERTY(int requiredCount READ requiredCount)
    Q_PROPERTY(int grantedRequiredCount READ grantedRequiredCount)

public:
    QList<PermissionItem> items;

    int requiredCount() const;
    int grantedRequiredCount() const;

    bool operator==(const PermissionSnapshot&) const = default;
};

} // namespace VantorMac
