// Runs a command in a PID namespace of its own, for test scripts that end processes:
//   vorlent-in-pid-namespace COMMAND [ARGS...]
// Exits with the command's status; with 77 (skipped) when no namespace can be made here
// outside CI, and with 1 when none can be made in CI.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PidNamespace.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vorlent-in-pid-namespace COMMAND [ARGS...]\n");
        return 2;
    }
    const auto isolation = vorlent::testing::isolateInPidNamespace(argc, argv);
    if (!isolation.isolated) {
        std::printf("SKIP: %s\n", isolation.skipReason.c_str());
        return 77;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
