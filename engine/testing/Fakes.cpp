/*
 * Lets tests drive the engine without real scans, kills or waiting. One set of fakes is
 * deterministic: work sits in queues until the test runs it, and time moves only by advance. A
 * second pair uses real threads and the steady clock for tests that need true concurrency.
 * FakeWorld owns the deterministic set, wires it with scripted answers into an Environment, and
 * drains the queues after a scan until nothing is left to run.
 */
#include "vorlent/engine/testing/Fakes.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vorlent::testing {

// MARK: FakeMainLoop

class FakeMainLoop::FakeTimer final : public Timer {
  public:
    explicit FakeTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    // Dropping the handle cancels the timer. The state is shared with the loop's list, so the loop
    // sees the cleared flag even after the handle is gone.
    ~FakeTimer() override { invalidate(); }
    void invalidate() override { state_->valid = false; }

  private:
    std::shared_ptr<TimerState> state_;
};

void FakeMainLoop::post(std::function<void()> work) {
    queue_.push_back(std::move(work));
}

std::unique_ptr<Timer> FakeMainLoop::scheduleRepeating(double periodSeconds,
                                                       std::function<void()> tick) {
    auto state = std::make_shared<TimerState>();
    state->period = periodSeconds;
    state->nextFire = now_ + periodSeconds;
    state->tick = std::move(tick);
    timers_.push_back(state);
    return std::make_unique<FakeTimer>(state);
}

// Each entry leaves the queue before it runs, so work may post more, and that also runs and counts
// in this call. Work that reposts itself without end would never let it return.
std::size_t FakeMainLoop::runPending() {
    std::size_t ran = 0;
    while (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        work();
        ++ran;
    }
    return ran;
}

// Fires due ticks in time order, with now_ standing at each one's due time. From 0 with a period
// of 2, advancing 5 ticks at 2 and 4, ends at 5 and leaves 6 as the next due time.
void FakeMainLoop::advance(double seconds) {
    double end = now_ + seconds;
    runPending();
    for (;;) {
        std::shared_ptr<TimerState> due;
        // Picks the earliest due timer, and on a tie the one scheduled first. The list is searched
        // afresh after each tick because a tick may add or cancel timers. A period of zero is
        // passed over, as it would stay due forever.
        for (auto& t : timers_)
            if (t->valid && t->period > 0 && t->nextFire <= end &&
                (!due || t->nextFire < due->nextFire))
                due = t;
        if (!due) break;
        now_ = due->nextFire;
        // Moved on before the tick runs, and from the due time rather than from the end, so a long
        // advance delivers each missed period.
        due->nextFire += due->period;
        auto tick = due->tick;  // the tick may invalidate (and replace) its own timer
        tick();
        runPending();
    }
    now_ = end;
}

// Cancelled timers stay in the list, so its size would overcount.
std::size_t FakeMainLoop::activeTimerCount() const {
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->valid; }));
}

std::vector<double> FakeMainLoop::activeTimerPeriods() const {
    std::vector<double> out;
    for (const auto& t : timers_)
        if (t->valid) out.push_back(t->period);
    return out;
}

// MARK: ManualPool

bool ManualPool::runOne() {
    if (jobs_.empty()) return false;
    runAt(0);
    return true;
}

void ManualPool::runAt(std::size_t index) {
    // The job is taken out before it runs, so it can submit others without disturbing the erase.
    // An index past the end throws from at().
    auto job = std::move(jobs_.at(index));
    jobs_.erase(jobs_.begin() + static_cast<long>(index));
    ++submitted_;
    job();
}

// Jobs submitted by a running job are run and counted too.
std::size_t ManualPool::runAll() {
    std::size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
}

// MARK: FakeNotifier

void FakeNotifier::requestAuthorization(std::function<void(bool)> completion) {
    ++authorizationRequests;
    // The answer is fixed when asked: changing grant afterwards does not alter a reply that is
    // being held.
    bool answer = grant;
    auto call = [completion = std::move(completion), answer] { completion(answer); };
    if (deferAnswers)
        held_.push_back(std::move(call));
    else
        call();
}

void FakeNotifier::authorizationStatus(std::function<void(AuthorizationStatus)> completion) {
    auto s = status;
    auto call = [completion = std::move(completion), s] { completion(s); };
    if (deferAnswers)
        held_.push_back(std::move(call));
    else
        call();
}

void FakeNotifier::answerPending(bool onOtherThread) {
    // Emptied before any call is made, so a completion that asks again is held for the next
    // answerPending instead of growing the list being walked.
    auto held = std::move(held_);
    held_.clear();
    for (auto& call : held) {
        // Joining at once keeps the replies in order and one at a time, even though each runs on
        // its own thread.
        if (onOtherThread)
            std::thread(call).join();
        else
            call();
    }
}

// MARK: ThreadPool

ThreadPool::~ThreadPool() {
    // Destruction waits for the jobs of the threads collected here, since they are joined rather
    // than detached.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

// Each job gets a thread of its own at once, so jobs can overlap and finish in any order.
void ThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(job));
}

// MARK: BlockingMainLoop

class BlockingMainLoop::RealTimer final : public Timer {
  public:
    explicit RealTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
    ~RealTimer() override { invalidate(); }
    void invalidate() override { state_->valid = false; }

  private:
    std::shared_ptr<TimerState> state_;
};

void BlockingMainLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Notified after the lock is released, so the woken loop does not run straight into a held
    // mutex.
    wake_.notify_one();
}

std::unique_ptr<Timer> BlockingMainLoop::scheduleRepeating(double periodSeconds,
                                                           std::function<void()> tick) {
    auto state = std::make_shared<TimerState>();
    state->period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(periodSeconds));
    state->nextFire = std::chrono::steady_clock::now() + state->period;
    state->tick = std::move(tick);
    // Unlike the queue, the timer list is used without mutex_, so timers belong to the thread that
    // runs the loop.
    timers_.push_back(state);
    return std::make_unique<RealTimer>(state);
}

// Runs at most one tick or one posted job per pass and tests done again before the next. Done is
// tested before the deadline, so a condition that already holds gives true even with a zero
// timeout. The deadline cannot interrupt a tick or job that is running.
bool BlockingMainLoop::runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::erase_if(timers_, [](const auto& t) { return !t->valid; });
        auto wakeAt = deadline;
        for (auto& t : timers_) {
            if (t->nextFire <= now) {
                // Counted from now, so missed periods collapse into one tick: with a period of 100
                // ms due at 100 but reached at 350, it ticks once and is next due at 450.
                t->nextFire = now + t->period;
                auto tick = t->tick;
                tick();
                // The tick may have scheduled a timer and reallocated the list, so this walk
                // cannot go on; the next pass starts a new one.
                goto next;
            }
            wakeAt = std::min(wakeAt, t->nextFire);
        }
        {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                // Sleeps until work arrives, the nearest timer is due or the deadline passes. An
                // empty queue means the time ran out, and the next pass finds out which of the two
                // it was.
                wake_.wait_until(lock, wakeAt, [this] { return !queue_.empty(); });
                if (queue_.empty()) continue;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the mutex, so the job can call post itself.
            work();
        }
    next:;
    }
    return true;
}

// MARK: FakeWorld

FakeWorld::FakeWorld()
    : preferences(std::make_shared<MemoryPreferencesStore>()),
      main(std::make_shared<FakeMainLoop>()),
      userInitiated(std::make_shared<ManualPool>()),
      defaultPool(std::make_shared<ManualPool>()),
      notifier(std::make_shared<FakeNotifier>()),
      now(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{9}) {
    auto base = std::filesystem::temp_directory_path() / "vorlent-engine-XXXXXX";
    // mkdtemp rewrites the six X characters in place and so needs a writable buffer. If it fails,
    // tempDir_ stays empty and the destructor removes nothing.
    std::string pattern = base.string();
    if (char* made = ::mkdtemp(pattern.data())) tempDir_ = made;
    cleanLogFile = tempDir_ / "Vorlent" / "clean-log.json";
}

FakeWorld::~FakeWorld() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_, ec);
}

// The closures hold this world by pointer, so it must outlive any engine built from the result,
// and changes to its fields show at the next call.
Environment FakeWorld::environment() {
    Environment env;
    env.preferences = preferences;
    env.main = main;
    env.userInitiatedPool = userInitiated;
    env.defaultPool = defaultPool;
    env.notifications = notifier;
    env.home = home;
    env.cleanLogFile = cleanLogFile;
    env.clock = [this] { return now; };
    env.uuid = [this] { return "uuid-" + std::to_string(++uuidCounter); };
    // The scripted backend reads this world's fields when the job runs (not when it is made),
    // so a test may change the answers between scans.
    // The scripted steps are the ones production fills (ScanRun::systemSteps): the listing
    // carries each row's own listeners, as the real enumeration attributes them.
    env.scanBackend.steps.containerOwners = [this] {
        return dockerUnanswered ? ContainerOwnersAnswer{{}, true} : ContainerOwnersAnswer{owners};
    };
    env.scanBackend.steps.enumerate = [this](const ScanInputs& in) {
        // Recorded before the failure check, so scans that fail are logged as well.
        enumerateCalls.push_back(in);
        if (listingFailure) return ScanRun::Enumeration{{}, listingFailure};
        std::vector<ProcessItem> out;
        for (const auto& item : enumerated) {
            if (in.dismissedPIDs.count(item.pid)) continue;
            // Ports are added to a copy, which leaves the scripted row as the test wrote it.
            auto& row = out.emplace_back(item);
            if (auto it = listening.find(item.pid); it != listening.end())
                row.listeningPorts.insert(it->second.begin(), it->second.end());
        }
        return ScanRun::Enumeration{std::move(out), std::nullopt};
    };
    env.scanBackend.steps.processCwds = [this](const std::vector<Pid>& pids, const std::string&) {
        CwdMap out;
        for (auto pid : pids)
            if (auto it = cwds.find(pid); it != cwds.end()) out.emplace(pid, it->second);
        return out;
    };
    env.scanBackend.processTable = [this] { return table; };
    env.scanBackend.openFiles = [this](Pid pid, const std::string&, std::int64_t) {
        ++openFilesCalls;
        auto it = openFiles.find(pid);
        return it != openFiles.end() ? it->second : OpenFileList{};
    };
    // Ends each item as scripted, or as confirmed when nothing is scripted. A reason is attached
    // only to an outcome that did not end the process. With killedProcessesEnd set, ended
    // processes also leave the scripted listing, so the next scan no longer finds them.
    env.kill = [this](const std::vector<ProcessItem>& items, const ContainerOwners&) {
        std::vector<Kill::KillResult> results;
        for (const auto& item : items) {
            killed.push_back(item.pid);
            auto it = killOutcomes.find(item.pid);
            auto& result = results.emplace_back();
            result.outcome = it != killOutcomes.end() ? it->second : Kill::KillOutcome::confirmed;
            if (auto why = killReasons.find(item.pid);
                why != killReasons.end() && !Kill::isEnded(result.outcome))
                result.reason = why->second;
            if (killedProcessesEnd && Kill::isEnded(result.outcome))
                std::erase_if(enumerated, [&](const ProcessItem& e) { return e.pid == item.pid; });
        }
        return results;
    };
    env.docker.cliPath = [] { return std::optional<std::string>{}; };
    env.docker.listContainers = [] { return std::vector<Container>{}; };
    env.docker.containerStats = [] { return ContainerStatsMap{}; };
    env.docker.run = [](const std::vector<std::string>&) {
        return Shell::Result{{}, "no docker here"};
    };
    return env;
}

std::shared_ptr<ScanEngine> FakeWorld::makeEngine() {
    return ScanEngine::create(environment());
}

// A job in one queue may add to another, so passes repeat until one runs nothing. Time does not
// move here, so timers stay silent.
void FakeWorld::settle() {
    for (;;) {
        std::size_t ran = userInitiated->runAll() + defaultPool->runAll() + main->runPending();
        if (ran == 0) break;
    }
}

void FakeWorld::scanNow(ScanEngine& engine) {
    engine.scanCycle().scan();
    settle();
}

// An empty command is filled from the pid: 7 gives "node /srv/app7/server.js" and start time 1007,
// so items with different pids stay distinct.
ProcessItem makeItem(Pid pid, ProcessKind kind, RiskTier tier, std::int64_t rssKB,
                     std::string command) {
    ProcessItem item;
    item.pid = pid;
    item.ppid = 1;
    item.kind = kind;
    item.riskTier = tier;
    item.rssKB = rssKB;
    item.tty = "?";
    item.elapsed = 4000;
    item.command = command.empty() ? "node /srv/app" + std::to_string(pid) + "/server.js" : command;
    item.startTime = ProcStartTime{static_cast<std::uint64_t>(1000 + pid)};
    return item;
}

}  // namespace vorlent::testing
