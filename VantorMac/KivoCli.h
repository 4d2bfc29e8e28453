#pragma once

#include <array>
#include <cstddef>

namespace VantorMac {

// The one Kivo CLI version the app installs, requires, names in its screens and announces to the relay
// server. Changing it here changes all of them.
inline constexpr char kivoCliVersion[] = "1.2.5";

namespace detail {
// "cli/" followed by the version, put together at compile time.
constexpr auto clientHeaderValue() {
    constexpr char prefix[] = "cli/";
    std::array<char, sizeof(prefix) - 1 + sizeof(kivoCliVersion)> text{};
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < sizeof(prefix); ++i)
        text[at++] = prefix[i];
    for (char c : kivoCliVersion)
        text[at++] = c;
    return text;
}
inline constexpr auto clientHeaderText = clientHeaderValue();
} // namespace detail

// The value of the "X-Kivo-Client" header on the pairing requests: "cli/" and the version.
inline constexpr const char* kivoClientHeaderValue = detail::clientHeaderText.data();

} // namespace VantorMac
