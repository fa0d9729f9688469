#pragma once
// The process's resident memory (Linux), in KiB: now, and its peak since the last reset.

#include <fstream>
#include <string>

namespace tarnwell::bench {

inline long long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string wanted(field);
    for (std::string line; std::getline(status, line);)
        if (line.rfind(wanted, 0) == 0) return std::stoll(line.substr(wanted.size()));
    return -1;
}
inline long long residentKiB() { return statusKiB("VmRSS:"); }
inline long long residentPeakKiB() { return statusKiB("VmHWM:"); }
// Lowers the peak to the current use.
inline void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarnwell::bench
