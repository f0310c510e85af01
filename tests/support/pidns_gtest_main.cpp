// main() for the test binaries whose tests end processes that a scan found: every run of the
// binary happens inside a PID namespace of its own (see PidNamespace.h). Where none can be made
// (and only outside CI), it runs no test and exits with 77, which ctest counts as skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "PidNamespace.h"
#include "PrivateRuntimeDir.h"

int main(int argc, char** argv) {
    const auto isolation = vorlent::testing::isolateInPidNamespace(argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]).rfind("--gtest_list_tests", 0) == 0;
    if (!isolation.isolated && !listing) {
        std::printf("[  SKIPPED ] %s\n", isolation.skipReason.c_str());
        return 77;
    }
    // Kill claims live in the runtime folder. Without one (CI, a login without a session), the
    // claims fall back to /tmp/vorlent-UID, which in a user namespace names another user's
    // folder (root's, made by an earlier run) and so refuses every kill.
    vorlent::testing::PrivateRuntimeDir runtime;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
