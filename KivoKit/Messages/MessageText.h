#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text helpers of the chat normaliser. Texts are UTF-8; "characters" are user-perceived characters
// (grapheme clusters), "white space" is every Unicode white-space code point.
namespace KivoKit::MessageText {

// Removes Unicode white space and line breaks from both ends.
std::string_view trimmed(std::string_view text);
// Removes Unicode space separators (Zs) and tabs from both ends; carriage returns stay.
std::string_view trimmedSpacesAndTabs(std::string_view text);
// Every line feed becomes a space, then the text is trimmed.
std::string flattened(std::string_view text);
// A text of more than `limit` characters becomes its first `limit` characters followed by "...".
std::string clipped(std::string_view text, std::size_t limit);
// The lines of a text: none for the empty text, else the pieces between line feeds, empty ones included.
// A line feed right after a carriage return does not split, as CR LF is one character.
std::vector<std::string_view> lines(std::string_view text);

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace KivoKit::MessageText
