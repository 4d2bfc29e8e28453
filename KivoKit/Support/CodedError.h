#pragma once

#include <exception>

namespace KivoKit {

// An exception that carries one case of its family's enumeration. A family is a small struct with
// `enum class Code`, `using enum Code;` and `static const char* name(Code)`; each family makes its own
// exception type, so catch clauses tell the families apart, and `Error::someCase` names a case.
// what() is the case name only: error texts never carry secrets or payloads.
template <typename Family> struct CodedError : std::exception, Family {
    using Code = typename Family::Code;

    explicit CodedError(Code c) : code(c) {}
    const char* what() const noexcept override { return Family::name(code); }
    bool operator==(Code c) const { return code == c; }
    friend bool operator==(const CodedError& a, const CodedError& b) { return a.code == b.code; }

    Code code;
};

} // namespace KivoKit
