// lsof field output (working directories and open files) from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vorlent/CwdResolver.h"
#include "vorlent/OpenFilesResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& [pid, path] : vorlent::CwdResolver::parseCwds(text)) {
        // A kept directory must be an absolute path.
        if (path.empty() || path.front() != '/') __builtin_trap();
        (void)pid;
    }
    auto files = vorlent::OpenFilesResolver::parseOpenFiles(text);
    std::unordered_set<std::string> names;
    for (const auto& file : files) {
        // insert reports false for a name already seen, so this also catches duplicates.
        if (file.name.empty() || !names.insert(file.name).second) __builtin_trap();
    }
    // The limit of 3 may shorten the list but not the total: five parsed files must give a total
    // of 5 and at most three entries.
    auto list = vorlent::OpenFilesResolver::openFiles(files, "/home/a", 3);
    if (list.total != static_cast<std::int64_t>(files.size()) || list.files.size() > 3)
        __builtin_trap();
    return 0;
}
