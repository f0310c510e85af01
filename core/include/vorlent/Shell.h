#pragma once
// The one way the system runs an outside tool: by absolute path, no shell, no search path.

#include <chrono>
#include <string>
#include <vector>

namespace vorlent::Shell {

struct Result {
    std::string output;  // standard output, decoded leniently as UTF-8
    bool ok = false;     // exit status 0 (false after a deadline kill or a launch failure)
    bool operator==(const Result&) const = default;
};

inline constexpr std::chrono::milliseconds defaultDeadline{15000};

// posix_spawn with stdout on an O_CLOEXEC pipe, stderr to /dev/null, all other inherited
// descriptors closed and signal dispositions reset in the child. Reads stdout to its end,
// then reaps. At the deadline the child's process group is killed and reaped and what was
// read is returned with ok false. Never throws.
Result run(const std::string& executable, const std::vector<std::string>& args,
           std::chrono::milliseconds deadline = defaultDeadline);

}  // namespace vorlent::Shell
