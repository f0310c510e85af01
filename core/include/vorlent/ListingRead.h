#pragma once
// A process listing, or why there is none: a listing that could not be read is never taken
// for a machine without processes.

#include <string>

namespace vorlent {

struct ListingRead {
    std::string text;   // the listing in ps's shape; empty when it failed
    std::string error;  // why it could not be read; empty when it was
    bool failed() const { return !error.empty(); }
    bool operator==(const ListingRead&) const = default;
};

}  // namespace vorlent
