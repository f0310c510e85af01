#pragma once
// A process listing, or why there is none: a listing that could not be read is never taken
// for a machine without processes.

#include <vector>

#include "vorlent/ProcessRecord.h"
#include "vorlent/ReadResult.h"

namespace vorlent {

using ListingRead = ReadResult<std::vector<ProcessRecord>>;

}  // namespace vorlent
