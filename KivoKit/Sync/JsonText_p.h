#pragma once

// Finding where the members and elements of a JSON text start and end, without reading their values: for
// code that keeps parts of a document as written, or reads them one at a time. The scanners trust the text
// to be JSON; a text that a parser would refuse may pass them, so what they delimit is still parsed (or was
// already). They throw JsonText::Malformed where the text ends early. Private to the sync library and its
// tests.

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace KivoKit::JsonText {

struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("malformed JSON document") {}
};

// The index of the first character at or after `at` that is not JSON white space.
std::size_t skipSpace(std::string_view text, std::size_t at);
// `at` is on the opening quote; the index past the closing one.
std::size_t skipString(std::string_view text, std::size_t at);
// `at` is on the first character of a value; the index past its last one.
std::size_t skipValue(std::string_view text, std::size_t at);

} // namespace KivoKit::JsonText
