/*
 * Steps over JSON white space, strings and whole values by index, building nothing. skipValue()
 * hands strings to skipString(), both at the top and inside containers, so brackets within quotes
 * are not counted.
 */
#include "KivoKit/Sync/JsonText_p.h"

namespace KivoKit::JsonText {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isSpace(text[at]))
        ++at;
    return at;
}

std::size_t skipString(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        // Skips the escaped character too, so an escaped quote does not end the string: for "a\"b"
        // starting at 0 the result is 6.
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    throw Malformed();
}

std::size_t skipValue(std::string_view text, std::size_t at) {
    if (at >= text.size())
        throw Malformed();
    if (text[at] == '"')
        return skipString(text, at);
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skipString(text, at);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // One counter serves both bracket kinds, so [} passes as closed.
                if (--depth == 0)
                    return at + 1;
            }
            ++at;
        }
        throw Malformed();
    }
    // A number or literal has no closing mark and ends before a delimiter or at the end of the
    // text: "12,", read from 0, gives 2.
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !isSpace(text[at]))
        ++at;
    return at;
}

} // namespace KivoKit::JsonText
