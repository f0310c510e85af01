#pragma once
// Tests that end processes found by a scan must never see a developer's own processes, so they
// run in a PID namespace of their own: the binary re-executes itself under unshare(1), becomes
// init of the new namespace (reaping every orphan, as init does), and runs its tests in a child
// of that init. There the processes a test started are the only ones a scan can find, and when
// the test ends, everything it left behind ends with the namespace.
#include <string>

namespace vorlent::testing {

struct Isolation {
    bool isolated = false;   // true: running inside a PID namespace of our own
    std::string skipReason;  // why not, when the tests are to be skipped instead
};

// Call first thing in main, before any thread starts. Returns only in the process that is to
// run the tests: isolated, or (outside CI, when namespaces cannot be made here) with a reason
// to skip. Exits with status 1 and a message on stderr when isolation fails in CI (CI set) or
// fails in a way that is not about permission. Listing the tests (--gtest_list_tests) needs no
// namespace and returns at once, not isolated and with no skip reason.
Isolation isolateInPidNamespace(int argc, char** argv);

// The unshare(1) command line that makes the namespace for the current user.
std::string unshareCommandLine();

}  // namespace vorlent::testing
