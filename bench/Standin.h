#pragma once
// Starting the stand-in program (standin.cpp) under the argv of a development process, as the
// benchmarks and the soak do by the hundred.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vorlent::bench {

// The command lines of the kinds of development process the scan tells apart, by index
// (taken modulo 5); root stands for the folder the Node tools are installed under.
inline std::vector<std::string> devProcessArgv(const std::string& root, std::size_t index) {
    switch (index % 5) {
        case 0:
            return {"node", root + "/web/node_modules/.bin/vite", "--port", "5173"};
        case 1:
            return {"python", "-m", "pytest", "tests/"};
        case 2:
            return {"node", root + "/api/node_modules/.bin/next", "dev"};
        case 3:
            return {"npm", "run", "dev"};
        default:
            return {"uvicorn", "app:main", "--reload"};
    }
}

struct StandinSetup {
    const char* cwd = nullptr;  // stays in the parent's folder when null
    int keepFd = -1;            // one descriptor it inherits (a listening socket), or none
    bool ignoreTerm = false;    // SIGTERM stays ignored across exec, so it needs SIGKILL
};

// The child's side of the fork: it dies with its parent (and never runs if the parent is
// already gone), reads and writes /dev/null, holds no descriptor but keepFd, and becomes the
// stand-in with argv. Only async-signal-safe calls, since the parent may have threads; argv
// is built before the fork.
[[noreturn]] inline void becomeStandin(pid_t parent, char* const* argv,
                                       const StandinSetup& setup = {}) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    if (setup.cwd && ::chdir(setup.cwd) != 0) ::_exit(1);
    ::signal(SIGTERM, setup.ignoreTerm ? SIG_IGN : SIG_DFL);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (setup.keepFd >= 0) ::fcntl(setup.keepFd, F_SETFD, 0);
    ::execv(VORLENT_BENCH_STANDIN, argv);
    ::_exit(127);
}

}  // namespace vorlent::bench
