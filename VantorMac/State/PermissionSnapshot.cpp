/*
 * Counts a snapshot's required items afresh on each call, so an empty list gives 0 of 0.
 */
#include "VantorMac/State/PermissionSnapshot.h"

#include <algorithm>

namespace VantorMac {

int PermissionSnapshot::requiredCount() const {
    return static_cast<int>(
        std::count_if(items.cbegin(), items.cend(), [](const PermissionItem& i) { return i.required; }));
}

// Granted items that are not required are left out, so this never exceeds requiredCount().
int PermissionSnapshot::grantedRequiredCount() const {
    return static_cast<int>(std::count_if(items.cbegin(), items.cend(), [](const PermissionItem& i) {
        return i.required && i.state == PermissionState::granted;
    }));
}

} // namespace VantorMac
