#pragma once
// A process's open files for the details block, parsed from lsof-style output and capped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent {

struct OpenFile {
    std::string name;
    bool isSocket = false;
    bool operator==(const OpenFile&) const = default;
};

struct OpenFileList {
    std::vector<OpenFile> files;  // at most the cap
    std::int64_t total = 0;       // distinct entries before the cap
    bool operator==(const OpenFileList&) const = default;
    std::int64_t overflow() const {
        auto left = total - static_cast<std::int64_t>(files.size());
        return left > 0 ? left : 0;
    }
};

namespace OpenFilesResolver {
inline constexpr std::int64_t defaultCap = 15;
OpenFileList openFiles(Pid pid, const std::optional<std::string>& lsofOutput,
                       const std::string& home, std::int64_t cap = defaultCap);
std::vector<OpenFile> parseOpenFiles(std::string_view lsofOutput);
}  // namespace OpenFilesResolver

}  // namespace vorlent
