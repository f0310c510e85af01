// The scan of the processes around a kill's targets against the scan of the whole machine: for
// real trees of stand-ins, each target is judged the same way by both.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StrayProcess.h"
#include "TempDir.h"
#include "vorlent/ProcReader.h"
#include "vorlent/ProcTree.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/ScanRun.h"

namespace vorlent {
namespace {

using testing::StrayProcess;

// A process of a tree: its argv, folder and children. A node listens on a port of its own when
// listen is set.
struct Node {
    std::vector<std::string> argv;
    std::vector<Node> children;
    bool listen = false;
    std::string cwd;  // empty: the test's
};

// A tree of stand-ins, each carrying its argv, each the real parent of its children. The
// destructor ends them all.
class Tree {
  public:
    explicit Tree(const Node& root) {
        flatten(root, -1);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t self = ::getpid();
        // Everything the children need is built before the first fork: after it, only calls
        // that are safe in a child of a process with threads.
        top_ = ::fork();
        if (top_ == 0) become(0, self, fds[1]);
        ::close(fds[1]);
        pids_.assign(prepared_.size(), -1);
        std::pair<int, pid_t> entry;
        for (std::size_t got = 0; got < prepared_.size(); ++got) {
            if (::read(fds[0], &entry, sizeof entry) != sizeof entry) break;
            pids_[static_cast<std::size_t>(entry.first)] = entry.second;
        }
        ::close(fds[0]);
        awaitExec();
    }
    ~Tree() {
        for (pid_t pid : pids_)
            if (pid > 0) ::kill(pid, SIGKILL);
        if (top_ > 0) ::waitpid(top_, nullptr, 0);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // The PID of the node-th process, counted depth first from the root (0).
    pid_t pid(std::size_t node) const { return pids_.at(node); }
    std::size_t size() const { return pids_.size(); }

  private:
    struct Prepared {
        std::vector<std::string> argv;
        std::vector<char*> argvp;
        std::vector<std::string> env;
        std::vector<char*> envp;
        std::vector<int> children;
        std::string cwd;
    };

    int flatten(const Node& node, int parent) {
        const int index = static_cast<int>(prepared_.size());
        prepared_.push_back({});
        {
            Prepared& p = prepared_.back();
            p.argv = node.argv;
            p.cwd = node.cwd;
            p.env = {"VORLENT_STRAY_MODE=serve",
                     std::string("VORLENT_STRAY_LISTEN=") + (node.listen ? "0" : "-1"),
                     "VORLENT_STRAY_IGNORE_TERM=0", "VORLENT_STRAY_CHILD="};
        }
        if (parent >= 0) prepared_[static_cast<std::size_t>(parent)].children.push_back(index);
        for (const auto& child : node.children) flatten(child, index);
        Prepared& p = prepared_[static_cast<std::size_t>(index)];
        for (auto& a : p.argv) p.argvp.push_back(a.data());
        p.argvp.push_back(nullptr);
        for (auto& e : p.env) p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
        return index;
    }

    [[noreturn]] void become(int index, pid_t parent, int report) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        const std::pair<int, pid_t> entry{index, ::getpid()};
        if (::write(report, &entry, sizeof entry) != sizeof entry) ::_exit(1);
        const Prepared& p = prepared_[static_cast<std::size_t>(index)];
        const pid_t self = ::getpid();
        for (int child : p.children)
            if (::fork() == 0) become(child, self, report);
        ::close(report);
        if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) ::_exit(1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::execve(helper_.c_str(), p.argvp.data(), p.envp.data());
        ::_exit(127);
    }

    // Until each carries its argv: a process half way through its exec is no tree's.
    void awaitExec() const {
        for (std::size_t i = 0; i < pids_.size(); ++i) {
            const std::string path = "/proc/" + std::to_string(pids_[i]) + "/cmdline";
            for (int k = 0; k < 2000; ++k) {
                const std::string cmdline = testing::readProcFile(path);
                if (cmdline.substr(0, cmdline.find('\0')) == prepared_[i].argv.front()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    std::string helper_ = StrayProcess::helperPath();
    std::vector<Prepared> prepared_;
    std::vector<pid_t> pids_;
    pid_t top_ = -1;
};

// The row a PID is part of, as its top process or as a member.
const ProcessItem* rowOf(const ScanRun::Result& result, Pid pid) {
    for (const auto& item : result.items) {
        if (item.pid == pid ||
            std::find(item.memberPIDs.begin(), item.memberPIDs.end(), pid) != item.memberPIDs.end())
            return &item;
    }
    return nullptr;
}

struct Case {
    const char* name;
    Node tree;
    std::vector<std::size_t> targets;  // nodes, depth first
    bool narrowAnswers = true;         // false: it must leave the decision to the whole scan
};

Node n(std::vector<std::string> argv, std::vector<Node> children = {}) {
    return Node{std::move(argv), std::move(children), false, {}};
}

class ScanAround : public ::testing::Test {
  protected:
    testing::TempDir dir;
};

TEST_F(ScanAround, JudgesEachTargetAsTheWholeScanDoes) {
    const std::string project = (dir.path() / "shop").string();
    const std::string elsewhere = (dir.path() / "elsewhere").string();
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(elsewhere);
    Node inProject = n({"node", "/w/node_modules/.bin/vite", "--port", "5173"});
    inProject.cwd = project;
    Node listening = n({"python", "-m", "pytest", "tests/"});
    listening.listen = true;
    listening.cwd = elsewhere;

    const std::vector<Case> cases = {
        {"a lone runner", n({"python", "-m", "pytest", "tests/"}), {0}},
        {"a runner that listens", n({"bench-idle"}, {listening}), {1, 0}},
        {"a wrapper through a shell to its tool",
         n({"npm", "run", "dev"},
           {n({"sh", "-c", "vite"}, {n({"node", "/w/node_modules/.bin/vite"})})}),
         {0, 1, 2}},
        {"a wrapper with two tools",
         n({"npx", "concurrently"},
           {n({"node", "/w/node_modules/.bin/vite"}), n({"python", "-m", "pytest", "a/"})}),
         {0, 1, 2}},
        {"a wrapper below a wrapper",
         n({"npm", "run", "test"}, {n({"npx", "vitest"}, {n({"node", "/w/.bin/vitest", "run"})})}),
         {0, 1, 2}},
        {"a runner and its workers",
         n({"node", "/w/node_modules/.bin/vitest", "run"},
           {n({"node", "/w/node_modules/tinypool/dist/process.js"}),
            n({"node", "/w/node_modules/tinypool/dist/process.js"})}),
         {0, 2}},
        {"a built program below cargo run",
         n({"cargo", "run"}, {n({"target/debug/app", "--serve"})}),
         {1, 0}},
        {"a tool below a quiet parent that is no candidate",
         n({"bench-idle", "--worker"},
           {n({"bash"}, {n({"python", "-m", "pytest", "x/"}), inProject})}),
         {2, 3, 1, 0}},
        {"a tool below the user's service manager",
         n({"systemd", "--user"}, {n({"node", "/w/node_modules/.bin/jest", "--watch"})}),
         {1, 0}},
        {"several targets in several trees",
         n({"bench-idle"},
           {n({"python", "-m", "pytest", "one/"}),
            n({"sh", "-c", "pytest two/"}, {n({"python", "-m", "pytest", "two/"})})}),
         {1, 3}},
    };

    std::vector<std::unique_ptr<Tree>> trees;
    for (const auto& c : cases) trees.push_back(std::make_unique<Tree>(c.tree));
    // Every process a whole second old, so that all count as old on both readings and
    // quietness rests on the tree alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ScanRun::Settings settings;
    settings.elapsedThreshold = 0.5;
    settings.protectedProjects = {project};
    const auto inputs = ScanRun::inputsFor(settings, dir.path().string());
    const auto whole = ScanRun::run(
        ScanRun::systemSteps(makeProcessSource(ProcessSource::Kind::builtIn), std::nullopt), inputs,
        settings.protectedProjects);
    ASSERT_FALSE(whole.failure) << *whole.failure;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const Tree& tree = *trees[k];
        SCOPED_TRACE(c.name);
        std::vector<Pid> targets;
        for (std::size_t node : c.targets) {
            ASSERT_GT(tree.pid(node), 0);
            targets.push_back(tree.pid(node));
        }
        auto narrow = ScanRun::runAround(makeProcessSource(ProcessSource::Kind::builtIn),
                                         std::nullopt, targets, inputs, settings.protectedProjects);
        ASSERT_EQ(narrow.has_value(), c.narrowAnswers);
        if (!narrow) continue;
        ASSERT_NE(narrow->listing, nullptr);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(c.targets[i]));
            const ProcessItem* expected = rowOf(whole, targets[i]);
            const ProcessItem* got = rowOf(narrow->result, targets[i]);
            ASSERT_EQ(got != nullptr, expected != nullptr);
            // Every node of these trees is the tree's: a target the kill finds below a row is
            // in the narrow reading's table too.
            EXPECT_NE(narrow->listing->find(targets[i]), nullptr);
            if (!expected) continue;
            EXPECT_EQ(got->pid, expected->pid);
            EXPECT_EQ(got->ppid, expected->ppid);
            EXPECT_EQ(got->kind, expected->kind);
            EXPECT_EQ(got->riskTier, expected->riskTier);
            EXPECT_EQ(got->bucket(), expected->bucket());
            EXPECT_EQ(got->command, expected->command);
            EXPECT_EQ(got->customLabel, expected->customLabel);
            EXPECT_EQ(got->tty, expected->tty);
            EXPECT_EQ(got->startTime, expected->startTime);
            EXPECT_EQ(got->executable, expected->executable);
            EXPECT_EQ(got->parentIsServiceManager, expected->parentIsServiceManager);
            EXPECT_EQ(got->memberPIDs, expected->memberPIDs);
            EXPECT_EQ(got->listeningPorts, expected->listeningPorts);
            EXPECT_EQ(narrow->result.protectedPIDs.contains(got->pid),
                      whole.protectedPIDs.contains(expected->pid));
            EXPECT_EQ(narrow->result.cwds.contains(got->pid), whole.cwds.contains(expected->pid));
            // The kill's view of the tree below the row holds every process of it.
            for (Pid member : expected->memberPIDs)
                EXPECT_NE(narrow->listing->find(member), nullptr) << member;
        }
    }
}

TEST_F(ScanAround, LeavesToTheWholeScanWhatItCannotVouchFor) {
    const auto inputs = ScanRun::inputsFor(ScanRun::Settings{}, dir.path().string());
    auto reader = makeProcessSource(ProcessSource::Kind::builtIn);
    // A shell above the processes read whole would link them to others that were not read.
    Tree shell(n({"sh", "-c", "systemd --user"},
                 {n({"systemd", "--user"}, {n({"python", "-m", "pytest", "x/"})})}));
    EXPECT_FALSE(ScanRun::runAround(reader, std::nullopt, {shell.pid(2)}, inputs, {}));
    // A process that is not there is no reading to decide by.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    EXPECT_FALSE(ScanRun::runAround(reader, std::nullopt, {gone}, inputs, {}));
    // Either is no reason to refuse the others.
    Tree plain(n({"python", "-m", "pytest", "y/"}));
    EXPECT_TRUE(ScanRun::runAround(reader, std::nullopt, {plain.pid(0)}, inputs, {}));
}

TEST(ProcTree, ReadsTheTreeBelowTheTopAndTheChainAbove) {
    Tree tree(n({"bench-idle"}, {n({"sh", "-c", "x"}, {n({"python", "-m", "pytest"})})}));
    auto region = ProcTree::around({tree.pid(2)});
    ASSERT_TRUE(region);
    for (std::size_t i = 0; i < tree.size(); ++i) {
        EXPECT_TRUE(std::binary_search(region->pids.begin(), region->pids.end(), tree.pid(i)));
        EXPECT_FALSE(region->above.contains(tree.pid(i)));
    }
    // Our own chain is above the tree's top, and nothing of it below.
    const auto self = ProcTree::selfAndAncestors();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self.front(), ::getpid());
    for (Pid pid : self) EXPECT_TRUE(region->above.contains(pid) || pid == ::getpid()) << pid;
}

}  // namespace
}  // namespace vorlent
