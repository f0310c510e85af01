#include "PidNamespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent::testing {
namespace {

// Set for the re-executed binary only; the test child clears it, so nothing it starts sees it.
constexpr const char* markerVariable = "VORLENT_TEST_PIDNS";

bool inCi() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string_view value(ci);
    return !value.empty() && value != "0" && value != "false";
}

std::vector<std::string> unshareArguments() {
    std::vector<std::string> args{"/usr/bin/unshare"};  // util-linux
    // Without root, a user namespace in which we are root gives the right to make the others.
    if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
    // --kill-child: if unshare is killed (a test timeout), the namespace's init goes with it,
    // and with it every process of the namespace.
    args.insert(args.end(), {"--pid", "--fork", "--mount-proc", "--kill-child", "--"});
    return args;
}

[[noreturn]] void execArguments(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

// Makes a namespace exactly as the real run will, around `true`; an empty answer means it
// works, anything else says why not (unshare's own message, cut short).
std::string probe() {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(err[0]);
        ::close(err[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        auto args = unshareArguments();
        args.push_back("true");
        execArguments(args);
    }
    ::close(err[1]);
    std::string message;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(err[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (message.size() < 2048) message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "unshare (util-linux) cannot be run: " + message;
    return message.empty() ? "unshare failed" : message;
}

pid_t testChild = -1;

void forwardSignal(int signal) {
    if (testChild > 0) ::kill(testChild, signal);
}

// As init of the namespace: pass on the signals that would end the run, reap every orphan,
// and end with the test child's status (which ends every process left in the namespace).
[[noreturn]] void runAsInit(pid_t child) {
    testChild = child;
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
    for (;;) {
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid == child) {
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (pid < 0 && errno == ECHILD) ::_exit(1);
    }
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr,
                 "error: %s\nThese tests end the processes a scan finds, so they only run in a "
                 "PID namespace of their own (%s).\n",
                 message.c_str(), unshareCommandLine().c_str());
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

std::string unshareCommandLine() {
    std::string line;
    for (const auto& a : unshareArguments()) {
        if (a == "--") break;
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

Isolation isolateInPidNamespace(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).rfind("--gtest_list_tests", 0) == 0) return {};
    }
    if (::getenv(markerVariable)) {
        if (::getpid() != 1) fail(std::string(markerVariable) + " is set outside a namespace");
        ::unsetenv(markerVariable);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child < 0) fail(std::string("fork: ") + std::strerror(errno));
        if (child > 0) runAsInit(child);
        return {true, {}};
    }

    if (const std::string why = probe(); !why.empty()) {
        if (inCi()) fail("cannot make a PID namespace here: " + why);
        return {false, "needs a PID namespace of its own, which cannot be made here (" + why +
                           "); in CI this fails"};
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fail(std::string("cannot find this program: ") + std::strerror(errno));
    self[n] = 0;
    auto args = unshareArguments();
    args.emplace_back(self);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    ::setenv(markerVariable, "1", 1);
    std::fflush(nullptr);
    execArguments(args);
}

}  // namespace vorlent::testing
