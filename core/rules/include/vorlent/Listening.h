#pragma once
// Which processes listen on which TCP ports.

#include <cstdint>
#include <map>
#include <set>

#include "vorlent/ProcessItem.h"

namespace vorlent {

using PortSet = std::set<std::int64_t>;
using ListeningMap = std::map<Pid, PortSet>;

}  // namespace vorlent
