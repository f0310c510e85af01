#pragma once
// The one way the system runs an outside tool: by absolute path, no shell, no search path.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "vorlent/ReadResult.h"

namespace vorlent::Shell {

// value: standard output, decoded leniently as UTF-8 (what was read, also when the run
// failed). error: empty for exit status 0, else why not ("/bin/ps exited with status 1", "...
// did not finish in time", "... cannot be started: No such file or directory").
using Result = ReadResult<std::string>;

inline constexpr std::chrono::milliseconds defaultDeadline{15000};
// A tool that writes without end must not take all memory with it.
inline constexpr std::size_t defaultOutputCap = 16 * 1024 * 1024;

// posix_spawn with stdout on an O_CLOEXEC pipe, stderr to /dev/null, all other inherited
// descriptors closed and signal dispositions reset in the child. Reads stdout to its end,
// then reaps. At the deadline the child's process group is killed and reaped and what was
// read is returned as a failure. Output past maxOutput bytes is treated the same way: the
// group is killed and reaped, the first maxOutput bytes are returned, and the run failed.
// Never throws.
Result run(const std::string& executable, const std::vector<std::string>& args,
           std::chrono::milliseconds deadline = defaultDeadline,
           std::size_t maxOutput = defaultOutputCap);

// Variables the child gets on top of ours, each "NAME=value"; one of ours of the same name is
// left out.
struct Environment {
    std::vector<std::string> set;
};

// As above, with the child's environment changed.
Result run(const std::string& executable, const std::vector<std::string>& args,
           const Environment& environment, std::chrono::milliseconds deadline = defaultDeadline,
           std::size_t maxOutput = defaultOutputCap);

// For tools whose output is parsed: a UTF-8 locale that prints the bytes of names and
// arguments as they are (a C or non-UTF-8 locale turns them into "?" or escapes), and
// messages that are not translated.
inline const Environment parseableOutput{{"LC_ALL=C.UTF-8"}};

}  // namespace vorlent::Shell
