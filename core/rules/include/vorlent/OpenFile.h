#pragma once
// One open file of a process as the details block shows it, and the capped list of them.

#include <cstdint>
#include <string>
#include <vector>

namespace vorlent {

// A regular file (its path) or a socket (its address, or a Unix socket's path and type).
struct OpenFile {
    std::string name;
    bool isSocket = false;
    bool operator==(const OpenFile&) const = default;
};

struct OpenFileList {
    std::vector<OpenFile> files;  // at most the cap
    std::int64_t total = 0;       // distinct entries before the cap
    // Why the files could not be read (another user's process, one that is gone); empty when
    // they were. A list that could not be read says nothing about what is open.
    std::string error;
    bool operator==(const OpenFileList&) const = default;
    std::int64_t overflow() const {
        auto left = total - static_cast<std::int64_t>(files.size());
        return left > 0 ? left : 0;
    }
};

}  // namespace vorlent
