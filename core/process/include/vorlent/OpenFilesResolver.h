#pragma once
// A process's open files for the details block: lsof's field output parsed, and the list
// capped for display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/OpenFile.h"
#include "vorlent/ProcessItem.h"

namespace vorlent {

namespace OpenFilesResolver {
inline constexpr std::int64_t defaultCap = 15;
// The first cap files, home-abbreviated (socket names are left as they are); total counts
// them all.
OpenFileList openFiles(const std::vector<OpenFile>& files, const std::string& home,
                       std::int64_t cap = defaultCap);
// `lsof -p PID -Fftn` to the process's open files: numbered descriptors of regular files and
// IPv4, IPv6 and Unix sockets, each name once, in the order first seen.
std::vector<OpenFile> parseOpenFiles(std::string_view lsofOutput);
}  // namespace OpenFilesResolver

}  // namespace vorlent
