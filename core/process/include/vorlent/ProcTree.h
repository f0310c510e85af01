#pragma once
// The part of the process tree that deciding about a few processes needs, found by walking up
// their parents and down /proc's children files instead of reading every process. Linux only.

#include <optional>
#include <unordered_set>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent::ProcTree {

// What a decision about some processes reads. Each target's region is the whole tree below its
// topmost ancestor that init or the user's service manager adopted (its "top"), and the chain of
// parents above that top up to the root; the scan's rules (wrapper folding, same-kind merges,
// shells between, the orphan test) only ever look along parent links, so within a region they
// see what a whole-machine listing shows them.
struct Region {
    std::vector<Pid> pids;  // every process of the regions, in PID order, each once
    // The processes above the tops: their other children were not read, so a row or a shell
    // among them could be judged differently than on the whole machine.
    std::unordered_set<Pid> above;
};

// The regions of targets; absent when a fact the decision needs cannot be read: a target or
// one of its parents is gone or unreadable, the chain of parents does not end, or the kernel
// has no children files. The caller reads the whole machine then.
std::optional<Region> around(const std::vector<Pid>& targets);

// The roots and every process below them, from the children files, roots first and each
// process after its parent; absent when a children file that should be there cannot be read or
// the kernel has none. A root that is gone has nothing below it.
std::optional<std::vector<Pid>> below(const std::vector<Pid>& roots);

// This process and its parents up to the root: what a kill must never signal.
std::vector<Pid> selfAndAncestors();

}  // namespace vorlent::ProcTree
