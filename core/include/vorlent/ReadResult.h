#pragma once
// A value read from the system, or why it could not be read: a read that failed is never
// taken for one that found nothing.

#include <string>

namespace vorlent {

template <class T>
struct ReadResult {
    T value;            // empty when the read failed
    std::string error;  // why it could not be read; empty when it was
    bool failed() const { return !error.empty(); }
    bool operator==(const ReadResult&) const = default;
};

}  // namespace vorlent
