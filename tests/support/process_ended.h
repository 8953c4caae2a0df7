#pragma once
// Whether a process a test started (or had started) is over, for checks that a kill reached it.
#include <fstream>
#include <string>

namespace caldrix::test {

// Gone, or a zombie left for its new parent to reap.
inline bool process_ended(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace caldrix::test
