#pragma once
// Each process's working directory, as the system reports it.

#include <string>
#include <unordered_map>

#include "vorlent/ProcessItem.h"

namespace vorlent {

// Absolute paths, not home-abbreviated; a process whose folder could not be read is absent.
using CwdPaths = std::unordered_map<Pid, std::string>;

}  // namespace vorlent
