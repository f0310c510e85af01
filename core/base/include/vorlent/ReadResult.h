#pragma once
// A value read from the system, or why it could not be read: a read that failed is never
// taken for one that found nothing.
//
// An operation whose callers must tell more than "worked or not" apart (a file that is missing
// from one that cannot be read, a lock that was busy) names its outcomes in an enum and carries
// one in `status`; `error` still says why, whenever the outcome is a failure.

#include <string>
#include <variant>

namespace vorlent {

template <class T, class StatusKind = void>
struct ReadResult {
    using Status = StatusKind;
    T value;            // what was read; what the operation says, when it failed
    std::string error;  // why it could not be read; empty when it was
    // The outcome. Default-constructed, it is the enum's first value, which each such enum makes
    // its failure, so that a result nobody filled in never reads as success.
    Status status{};
    bool failed() const { return !error.empty(); }
    bool operator==(const ReadResult&) const = default;
};

template <class T>
struct ReadResult<T, void> {
    T value;            // empty when the read failed
    std::string error;  // why it could not be read; empty when it was
    bool failed() const { return !error.empty(); }
    bool operator==(const ReadResult&) const = default;
};

// For an operation with nothing to return but whether it worked.
using Outcome = ReadResult<std::monostate>;

}  // namespace vorlent
