#pragma once
// Deterministic stand-ins for the engine's seams, for engine and app tests: a main loop the
// test steps (with virtual time for timers), pools the test runs by hand, a notifier that
// grants or denies, a fixed clock and counting UUIDs. Single-threaded, except ThreadPool and
// BlockingMainLoop, which are real threads for integration tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlent/engine/ScanEngine.h"
#include "vorlent/engine/Seams.h"
#include "vorlent/engine/testing/MemoryPreferencesStore.h"

namespace vorlent::testing {

// A main loop driven by the test. post() queues; runPending() runs what is queued (and what
// that queues); advance() moves virtual time forward and fires due timer ticks.
class FakeMainLoop final : public MainScheduler {
  public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> scheduleRepeating(double periodSeconds,
                                             std::function<void()> tick) override;

    // Runs queued work until the queue is empty; returns how many closures ran.
    std::size_t runPending();
    std::size_t pendingCount() const { return queue_.size(); }
    // Advances virtual time, firing each due tick (in time order) and running posted work.
    void advance(double seconds);
    double now() const { return now_; }
    // Timers still valid, and their periods (the most recent last).
    std::size_t activeTimerCount() const;
    std::vector<double> activeTimerPeriods() const;
    std::size_t timersScheduled() const { return timers_.size(); }

  private:
    struct TimerState {
        double period = 0;
        double nextFire = 0;
        std::function<void()> tick;
        bool valid = true;
    };
    class FakeTimer;
    std::deque<std::function<void()>> queue_;
    std::vector<std::shared_ptr<TimerState>> timers_;
    double now_ = 0;
};

// Jobs wait until the test runs them (in submission order, or a chosen one).
class ManualPool final : public WorkPool {
  public:
    void submit(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
    std::size_t pendingCount() const { return jobs_.size(); }
    std::size_t submittedCount() const { return submitted_ + jobs_.size(); }
    // Runs the oldest job; false when there is none.
    bool runOne();
    // Runs the job at index (0 = oldest).
    void runAt(std::size_t index);
    // Runs jobs (including ones they submit) until none is left; returns how many ran.
    std::size_t runAll();

  private:
    std::deque<std::function<void()>> jobs_;
    std::size_t submitted_ = 0;
};

class FakeNotifier final : public NotificationService {
  public:
    AuthorizationStatus status = AuthorizationStatus::notDetermined;
    bool grant = true;  // the answer to requestAuthorization
    // When true, answers are held until answerPending(); otherwise they come at once.
    bool deferAnswers = false;

    void requestAuthorization(std::function<void(bool)> completion) override;
    void authorizationStatus(std::function<void(AuthorizationStatus)> completion) override;
    void post(const Notification& notification) override { posted.push_back(notification); }

    // Runs held answers, optionally on another thread (the real service may answer anywhere).
    void answerPending(bool onOtherThread = false);

    int authorizationRequests = 0;
    std::vector<Notification> posted;

  private:
    std::vector<std::function<void()>> held_;
};

// One thread per job; the destructor joins them all.
class ThreadPool final : public WorkPool {
  public:
    ~ThreadPool() override;
    void submit(std::function<void()> job) override;

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// A real main loop on the thread that calls runUntil(); post() is callable from any thread.
// Timers fire on real time.
class BlockingMainLoop final : public MainScheduler {
  public:
    void post(std::function<void()> work) override;
    std::unique_ptr<Timer> scheduleRepeating(double periodSeconds,
                                             std::function<void()> tick) override;
    // Runs work and ticks until done() holds (checked after each closure) or the timeout
    // passes; returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  private:
    struct TimerState {
        std::chrono::steady_clock::duration period{};
        std::chrono::steady_clock::time_point nextFire{};
        std::function<void()> tick;
        bool valid = true;
    };
    class RealTimer;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::shared_ptr<TimerState>> timers_;  // main thread only
};

// A complete fake environment. engine() creates the engine on first use; the backend's
// functions can be replaced before that.
struct FakeWorld {
    FakeWorld();

    std::shared_ptr<MemoryPreferencesStore> preferences;
    std::shared_ptr<FakeMainLoop> main;
    std::shared_ptr<ManualPool> userInitiated;
    std::shared_ptr<ManualPool> defaultPool;
    std::shared_ptr<FakeNotifier> notifier;
    Timestamp now;  // what the clock answers
    int uuidCounter = 0;
    std::string home = "/home/dev";
    std::filesystem::path cleanLogFile;  // in a fresh temporary folder, removed at destruction

    // The scan's answers (step by step); calls are counted.
    // Ports the listed processes listen on, beside each item's own: the listing puts them on
    // the item's row. A PID not in `enumerated` listens on nothing the scan sees.
    ListeningMap listening;
    ContainerOwners owners;
    bool dockerUnanswered = false;  // set: Docker did not answer (owners are not given)
    std::vector<ProcessItem> enumerated;
    std::optional<std::string> listingFailure;  // set: the enumeration reports this failure
    CwdMap cwds;
    ProcessTable table;
    std::unordered_map<Pid, OpenFileList> openFiles;
    std::unordered_map<Pid, Kill::KillOutcome> killOutcomes;  // default confirmed
    std::unordered_map<Pid, std::string> killReasons;  // why a kill was refused, with notKilled
    std::vector<ScanInputs> enumerateCalls;
    int openFilesCalls = 0;
    std::vector<Pid> killed;  // PIDs handed to the kill function, in call order
    // When set, a kill that reports an ended outcome also takes the process out of
    // `enumerated`, as a real one leaves the process table.
    bool killedProcessesEnd = false;

    // Environment wired to all of the above.
    Environment environment();
    std::shared_ptr<ScanEngine> makeEngine();
    // Runs background jobs and main-loop work until both are idle.
    void settle();
    // Scan, run its job and publish.
    void scanNow(ScanEngine& engine);

    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

  private:
    std::filesystem::path tempDir_;
};

// A ProcessItem with the given PID, kind and tier, and plausible defaults.
ProcessItem makeItem(Pid pid, ProcessKind kind = ProcessKind::vite, RiskTier tier = RiskTier::easy,
                     std::int64_t rssKB = 1024, std::string command = {});

}  // namespace vorlent::testing
