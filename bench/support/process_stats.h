#pragma once
// What the running bench process itself uses: CPU time and memory, read
// from /proc/self.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrova::bench {

// The process's user and system time apart, in clock ticks
// (sysconf(_SC_CLK_TCK) a second).
struct CpuSplit {
    long long user = 0;
    long long system = 0;
};
inline CpuSplit cpu_split() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command name, which is in parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    CpuSplit t;
    for (int k = 3; rest >> field; ++k) {
        if (k == 14) t.user = std::atoll(field.c_str());
        if (k == 15) {
            t.system = std::atoll(field.c_str());
            break;
        }
    }
    return t;
}

// The process's user and system time, in clock ticks (sysconf(_SC_CLK_TCK) a second).
inline long long cpu_ticks() {
    CpuSplit t = cpu_split();
    return t.user + t.system;
}

// A kB field of /proc/self/status (VmRSS, VmHWM), in MB; -1 when absent.
inline double status_mb(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
    return -1;
}

// The peak resident size (VmHWM) counts from here.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kestrova::bench
