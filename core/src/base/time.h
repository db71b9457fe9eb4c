#pragma once
#include <cstdint>
#include <string>

namespace kestrova {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t now_ms();

// The local calendar date of a moment, as "%Y-%m-%d", in the time zone in
// force when called. Times before the epoch count back from it (a negative
// millisecond remainder belongs to the second before); a moment that has no
// local date gives today's date instead.
std::string local_day(std::int64_t ms);

// The local time of a moment with a strftime format; empty when no local time can be formed.
std::string local_time_text(std::uint64_t ms, const char* format);

}  // namespace kestrova
