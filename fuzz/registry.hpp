#pragma once
// Every fuzz target by name, for the replay test (the table is written by fuzz/CMakeLists.txt).
#include <span>
#include <string_view>

#include "target.hpp"

namespace fuzz {

struct Target {
    std::string_view name;  // its folder of inputs is tests/fixtures/fuzz/<name>/
    Check check;
};

std::span<const Target> targets();

}  // namespace fuzz
