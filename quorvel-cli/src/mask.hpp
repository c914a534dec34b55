#pragma once
// Wildcard masks for member and file names.
#include <string_view>

namespace tolmo::mask {

// Whether the whole text matches the mask ("*" any run, "?" one character), ignoring case.
bool matches(std::string_view mask, std::string_view text);

// Whether an archive member ('/'-separated name) is meant by the mask.
bool member_matches(std::string_view mask, std::string_view name);

}  // namespace tolmo::mask
