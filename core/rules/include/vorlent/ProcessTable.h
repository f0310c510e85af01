#pragma once
// The whole process table: each PID's parent and short name.

#include <string>
#include <unordered_map>

#include "vorlent/ProcessItem.h"

namespace vorlent {

struct ProcessNode {
    Pid ppid = 0;
    std::string label;
    bool operator==(const ProcessNode&) const = default;
};

using ProcessTable = std::unordered_map<Pid, ProcessNode>;

}  // namespace vorlent
