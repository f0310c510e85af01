#pragma once
// The targets of `vorlent kill`: which scanned candidates each PID or :PORT names, and why a
// target that names none is left alone.

#include <string>
#include <vector>

#include "Commands.h"
#include "vorlent/CLICommand.h"

namespace vorlent::cli {

struct ResolvedTargets {
    std::vector<ProcessItem> items;     // the candidates to end, each once, in target order
    std::vector<std::string> refusals;  // one line per target that names no candidate
};

ResolvedTargets resolveTargets(const ScanResult& scan,
                               const std::vector<CLICommand::Target>& targets);

}  // namespace vorlent::cli
