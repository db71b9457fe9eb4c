/*
 * Turns wall-clock milliseconds into local-time text: now_ms clamps clock readings before the
 * epoch to 0, local_time_text applies a caller's strftime pattern, and local_day floors to whole
 * seconds and formats the date, falling back to today's date.
 */
#include "base/time.h"

#include <chrono>
#include <ctime>

namespace kestrova {

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string local_time_text(std::uint64_t ms, const char* format) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return {};
    char buf[64];
    // strftime gives 0 when the text does not fit in buf, so an over-long result comes back as an
    // empty string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

namespace {

bool format_day(std::time_t secs, std::string& out) {
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return false;
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    if (n == 0) return false;
    out.assign(buf, n);
    return true;
}

}  // namespace

std::string local_day(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    // Division truncates toward zero: -1500 ms gives -1 s with remainder -500, and stepping to -2
    // floors it.
    if (ms % 1000 < 0) --secs;
    std::string out;
    if (format_day(static_cast<std::time_t>(secs), out)) return out;
    format_day(std::time(nullptr), out);
    return out;
}

}  // namespace kestrova
