#pragma once
// Member times as listings show them.
#include <cstdint>
#include <string>

namespace tolmo::time {

struct Shown {
    std::string date;  // YYYY-MM-DD
    std::string time;  // HH:MM
};

// A time in seconds since 1970 as date and time. A zone-less wall-clock time (`is_local`) is
// shown as stored; any other in the local time zone. Both texts are empty when the time cannot
// be broken down.
Shown local(std::int64_t seconds, bool is_local);

// The JSON form: YYYY-MM-DDTHH:MM:SS of the time as universal time, with "Z" unless it is a
// zone-less wall-clock time; empty when the time cannot be broken down.
std::string iso(std::int64_t seconds, bool is_local);

}  // namespace tolmo::time
