#pragma once

namespace VantorMac {

// The one Kivo CLI version the app installs, requires, names in its screens and announces to the relay
// server. Changing it here changes all of them.
inline constexpr char kivoCliVersion[] = "1.2.5";
inline constexpr char kivoClientHeaderValue[] = "cli/1.2.5";

} // namespace VantorMac
