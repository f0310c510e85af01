// Starts stand-in "stray" processes for the end-to-end tests: a process with a chosen argv,
// in a chosen folder, detached from its terminal, optionally re-parented (to init or to a
// subreaper that looks like the user's service manager), listening on a TCP port, ignoring
// SIGTERM, with one child of its own.
//
//   vorlent-stray-helper [--cwd DIR] [--orphan | --subreaper] [--listen PORT] [--ignore-term]
//                        [--child ARGV...] -- ARGV...
//
// Prints "pid=N" (the stray), "child=N", "subreaper=N", "port=N" lines on standard output and
// "ready" once per process that is set up; every process closes standard output once it is
// ready, so a reader sees end of file when everything is in place.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string cwd;
    bool orphan = false;
    bool subreaper = false;
    int listenPort = -1;  // -1: none, 0: ephemeral
    bool ignoreTerm = false;
    std::vector<std::string> childArgv;
    std::vector<std::string> argv;
};

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) _exit(90);
    buf[n] = 0;
    return buf;
}

void say(const std::string& line) {
    std::string s = line + "\n";
    (void)!write(STDOUT_FILENO, s.data(), s.size());
}

void closeStdout() {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
}

// Options travel to the re-executed process through the environment, so that its argv is
// exactly the one asked for.
void exportOptions(const Options& o, const char* mode) {
    setenv("VORLENT_STRAY_MODE", mode, 1);
    setenv("VORLENT_STRAY_LISTEN", std::to_string(o.listenPort).c_str(), 1);
    setenv("VORLENT_STRAY_IGNORE_TERM", o.ignoreTerm ? "1" : "0", 1);
    std::string child;
    for (const auto& a : o.childArgv) child += a + '\x1f';
    setenv("VORLENT_STRAY_CHILD", child.c_str(), 1);
    std::string argv;
    for (const auto& a : o.argv) argv += a + '\x1f';
    setenv("VORLENT_STRAY_ARGV", argv.c_str(), 1);
}

std::vector<std::string> splitUnit(const char* s) {
    std::vector<std::string> out;
    if (!s) return out;
    std::string cur;
    for (const char* p = s; *p; ++p) {
        if (*p == '\x1f') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    return out;
}

[[noreturn]] void execAs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string self = selfPath();
    execv(self.c_str(), args.data());
    _exit(91);
}

// Serve mode: what the stray itself does once it carries its argv.
[[noreturn]] void serve() {
    if (std::strcmp(getenv("VORLENT_STRAY_IGNORE_TERM") ?: "0", "1") == 0) signal(SIGTERM, SIG_IGN);
    int port = std::atoi(getenv("VORLENT_STRAY_LISTEN") ?: "-1");
    if (port >= 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0)
            _exit(92);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        say("port=" + std::to_string(ntohs(addr.sin_port)));
    }
    auto child = splitUnit(getenv("VORLENT_STRAY_CHILD"));
    if (!child.empty()) {
        setenv("VORLENT_STRAY_CHILD", "", 1);
        setenv("VORLENT_STRAY_LISTEN", "-1", 1);
        pid_t c = fork();
        if (c == 0) execAs(child);
        say("child=" + std::to_string(c));
    }
    say("ready");
    closeStdout();
    for (;;) pause();
}

// Reaper mode: a subreaper carrying the argv of the user's service manager.
[[noreturn]] void reaper();

// Double fork: the stray's launcher exits, so the stray is re-parented to the nearest
// subreaper or to init.
void launchOrphan(const Options& o) {
    int fds[2];
    if (pipe(fds) != 0) _exit(93);
    pid_t c = fork();
    if (c == 0) {
        close(fds[0]);
        setsid();
        pid_t g = fork();
        if (g == 0) {
            close(fds[1]);
            execAs(o.argv);
        }
        (void)!write(fds[1], &g, sizeof g);
        _exit(0);
    }
    close(fds[1]);
    pid_t g = -1;
    (void)!read(fds[0], &g, sizeof g);
    close(fds[0]);
    waitpid(c, nullptr, 0);
    say("pid=" + std::to_string(g));
}

void reaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Options o;
    o.argv = splitUnit(getenv("VORLENT_STRAY_ARGV"));
    setenv("VORLENT_STRAY_MODE", "serve", 1);
    say("subreaper=" + std::to_string(getpid()));
    launchOrphan(o);
    closeStdout();
    for (;;) {
        if (waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = getenv("VORLENT_STRAY_MODE");
    if (mode && std::strcmp(mode, "serve") == 0) serve();
    if (mode && std::strcmp(mode, "reaper") == 0) reaper();

    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--cwd" && i + 1 < argc) {
            o.cwd = argv[++i];
        } else if (a == "--orphan") {
            o.orphan = true;
        } else if (a == "--subreaper") {
            o.subreaper = true;
        } else if (a == "--listen" && i + 1 < argc) {
            o.listenPort = std::atoi(argv[++i]);
        } else if (a == "--ignore-term") {
            o.ignoreTerm = true;
        } else if (a == "--child") {
            for (++i; i < argc && std::string(argv[i]) != "--"; ++i) o.childArgv.push_back(argv[i]);
            --i;
        } else {
            std::fprintf(stderr, "stray-helper: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    for (; i < argc; ++i) o.argv.push_back(argv[i]);
    if (o.argv.empty()) {
        std::fprintf(stderr, "stray-helper: no argv after --\n");
        return 2;
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) return 3;
    exportOptions(o, "serve");

    if (o.subreaper) {
        setsid();
        setenv("VORLENT_STRAY_MODE", "reaper", 1);
        pid_t s = fork();
        if (s == 0) execAs({"/lib/systemd/systemd", "--user"});
        // The reaper reports its own PID and the stray's; this launcher just leaves.
        return 0;
    }
    if (o.orphan) {
        launchOrphan(o);
        return 0;
    }
    say("pid=" + std::to_string(getpid()));
    setsid();
    execAs(o.argv);
}
