#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace VantorTest {

// A table case's name (its `name` member, in words) in the letters a test's name may hold.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* at = info.param.name; *at; ++at) {
        if (std::isalnum(static_cast<unsigned char>(*at)))
            name += *at;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    return name;
}

} // namespace VantorTest
