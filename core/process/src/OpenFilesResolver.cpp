/*
 * Reads lsof's field output into open files, and cuts such a list down for display. parseOpenFiles
 * gathers a descriptor and a type from their own lines and decides when the name line arrives;
 * openFiles then works on the finished list, counting it before it applies the cap.
 */
#include "vorlent/OpenFilesResolver.h"
#include "vorlent/Parsing.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "vorlent/CwdResolver.h"

namespace vorlent::OpenFilesResolver {

namespace {

bool isSocketType(std::string_view type) {
    return type == "IPv4" || type == "IPv6" || type == "unix";
}

// Numbered descriptors only; lsof's named ones (cwd, txt, mem, ...) are not open files.
bool isNumberedDescriptor(std::string_view fd) {
    return Parsing::signedDecimal<long long>(fd).has_value();
}

}  // namespace

OpenFileList openFiles(const std::vector<OpenFile>& files, const std::string& home,
                       std::int64_t cap) {
    OpenFileList list;
    list.total = static_cast<std::int64_t>(files.size());
    // With 5 files, a cap of 2 keeps the first 2 while total still says 5; a cap of 0 or less
    // keeps none.
    size_t keep = cap <= 0 ? 0 : static_cast<size_t>(std::min<std::int64_t>(cap, list.total));
    list.files.reserve(keep);
    for (size_t i = 0; i < keep; ++i) {
        OpenFile file = files[i];
        if (!file.isSocket) file.name = CwdResolver::abbreviateHome(file.name, home);
        list.files.push_back(std::move(file));
    }
    return list;
}

std::vector<OpenFile> parseOpenFiles(std::string_view lsofOutput) {
    std::vector<OpenFile> files;
    // The views point into lsofOutput, which outlives this set.
    std::unordered_set<std::string_view> taken;
    // A pending field is "none" (absent) or a possibly empty value.
    bool hasDescriptor = false, hasType = false;
    std::string_view descriptor, type;
    Parsing::forEachLine(lsofOutput, [&](std::string_view line) {
        std::string_view value = line.substr(1);
        switch (line.front()) {
            case 'f':
                hasDescriptor = true;
                descriptor = value;
                // A type belongs to the descriptor before it, so one left over from the previous
                // descriptor must not carry on.
                hasType = false;
                break;
            case 't':
                hasType = true;
                type = value;
                break;
            case 'n': {
                bool take = hasDescriptor && isNumberedDescriptor(descriptor) && hasType &&
                            !value.empty() && (isSocketType(type) || type == "REG");
                // A name is marked as taken only when it qualifies: a file first seen as txt is
                // still listed when descriptor 3 has it too.
                if (take && taken.insert(value).second)
                    files.push_back({std::string(value), isSocketType(type)});
                // The next name needs a descriptor and a type of its own.
                hasDescriptor = false;
                hasType = false;
                break;
            }
            default:
                break;
        }
    });
    return files;
}

}  // namespace vorlent::OpenFilesResolver
