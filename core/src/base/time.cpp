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
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_day(std::uint64_t ms) { return local_time_text(ms, "%Y-%m-%d"); }

}  // namespace kestrova
