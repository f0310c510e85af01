#pragma once
// The whole process table (PID to parent and short name) and ancestor chains.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorlent/ProcessItem.h"
#include "vorlent/ProcessTable.h"

namespace vorlent {

namespace AncestryResolver {
// Parses psOutput (`ps -axo pid=,ppid=,comm=`; later lines win).
ProcessTable parseTable(std::string_view psOutput);
std::optional<std::pair<Pid, ProcessNode>> parseLine(std::string_view line);
// Last path component, trailing slashes ignored; the text itself when that is empty.
std::string compactLabel(std::string_view text);
// Labels from ppid upward; stops at a missing PID, a parent below 1, or a cycle.
std::vector<std::string> ancestorChain(Pid ppid, const ProcessTable& table);
}  // namespace AncestryResolver

}  // namespace vorlent
