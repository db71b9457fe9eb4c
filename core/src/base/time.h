#pragma once
#include <cstdint>
#include <string>

namespace kestrova {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();

// The local calendar date of a moment, as "%Y-%m-%d".
std::string local_day(std::uint64_t ms);

// The local time of a moment with a strftime format; empty when no local time can be formed.
std::string local_time_text(std::uint64_t ms, const char* format);

}  // namespace kestrova
