#pragma once
// Runs the built `vorlent` as a user would, in a sandbox: HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME point into the test's own folder, standard input is /dev/null, and standard
// output and error are captured whole.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/Paths.h"

extern char** environ;

namespace vorlent::testing {

struct CliOutcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    double seconds = 0;
};

struct CliSandbox {
    std::filesystem::path home, config, data;
    std::filesystem::path scratch;  // where the captured output is written
};

// prefix: a command the CLI runs behind, such as setpriv.
inline CliOutcome runCli(const CliSandbox& box, const std::vector<std::string>& args,
                         const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
            entry.starts_with("XDG_DATA_HOME="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + box.home.string());
    env.push_back("XDG_CONFIG_HOME=" + box.config.string());
    env.push_back("XDG_DATA_HOME=" + box.data.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argvStore = prefix;
    argvStore.push_back(VORLENT_CLI);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto outFile = box.scratch / "stdout", errFile = box.scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CliOutcome run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    run.out = Paths::readFile(outFile).value_or("");
    run.err = Paths::readFile(errFile).value_or("");
    return run;
}

}  // namespace vorlent::testing
