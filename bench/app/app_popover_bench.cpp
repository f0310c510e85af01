// Opening the popover with 200 and 300 candidates until it is fully drawn, what one published
// scan of 300 costs the popover (closed, open with new figures, open with a quarter new), a
// keystroke in the filter over 300 rows, and the app's resident memory across 30 scans (an
// hour at the default 2-minute period).
//   QT_QPA_PLATFORM=offscreen vorlent-app-bench   (or under Xvfb with QT_QPA_PLATFORM=xcb)
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <fstream>

#include "AppFixtures.h"
#include "Popover.h"
#include "ProcessesTab.h"
#include "TrayController.h"

using namespace vorlent;

namespace {

std::vector<ProcessItem> candidates(int count, int generation) {
    static const ProcessKind kinds[] = {ProcessKind::vite,    ProcessKind::node,
                                        ProcessKind::nextjs,  ProcessKind::jest,
                                        ProcessKind::uvicorn, ProcessKind::cargo};
    static const RiskTier tiers[] = {RiskTier::easy, RiskTier::moderate, RiskTier::easy};
    std::vector<ProcessItem> items;
    for (int i = 0; i < count; ++i) {
        // Some PIDs change every scan, as real strays come and go.
        const Pid pid = 10000 + i + (i % 4 == 0 ? generation * 1000 : 0);
        auto item = vorlent::testing::makeItem(pid, kinds[i % 6], tiers[i % 3], 1024 * (40 + i),
                                               "node /home/dev/code/project" + std::to_string(i) +
                                                   "/node_modules/.bin/vite --port " +
                                                   std::to_string(3000 + i));
        item.cpuPercent = (i % 10) * 0.3;
        items.push_back(item);
    }
    return items;
}

CwdMap cwdsFor(const std::vector<ProcessItem>& items) {
    CwdMap cwds;
    for (const auto& item : items) {
        const std::string name = "project" + std::to_string(item.pid % 1000);
        cwds[item.pid] = ProcessCwd{name, "~/code/" + name, "~/code/" + name};
    }
    return cwds;
}

// In milliseconds, over at least 2 s.
void overTwoSeconds(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

// A benchmark with a yes/no argument: both cases, as overTwoSeconds.
void offAndOn(benchmark::internal::Benchmark* b) {
    overTwoSeconds(b->Arg(0)->Arg(1));
}

int rowsOf(app::PopoverWindow& popover) {
    return popover.content()->processesTab()->rowCount();
}

// Publishes 300 candidates, opens the popover on them and answers its filter field.
QLineEdit* openOn300(apptest::AppWorld& w, app::PopoverWindow& popover) {
    const auto items = candidates(300, 0);
    w.publish(items, cwdsFor(items));
    popover.showAt(QRect(600, 0, 24, 24));
    w.world.settle();
    apptest::AppWorld::processEvents();
    return popover.content()->findChild<QLineEdit*>(QStringLiteral("filter"));
}

long residentKB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_OpenPopoverWith200Candidates(benchmark::State& state) {
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    const auto items = candidates(200, 0);
    w.publish(items, cwdsFor(items));
    for (auto _ : state) {
        // What a click does: lay out the current state, show, draw every pixel once.
        popover.showAt(QRect(600, 0, 24, 24));
        QPixmap frame = popover.grab();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        popover.hide();
        w.world.settle();  // the scan that opening started
        apptest::AppWorld::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = rowsOf(popover);
}
BENCHMARK(BM_OpenPopoverWith200Candidates)->Apply(overTwoSeconds);

// Opening with 300 candidates after scans published while the popover was closed, which
// built nothing: the rows are built (new processes) or take their figures (the same ones) as
// it opens. Target: under 100 ms.
void BM_OpenPopover300AfterHiddenScans(benchmark::State& state) {
    const bool newRows = state.range(0) != 0;
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    int generation = 0;
    auto scan = [&] {
        auto items = candidates(300, newRows ? ++generation : 0);
        // Figures change at every scan, as ages and memory do.
        for (auto& item : items) item.elapsed += generation * 120 + state.iterations();
        w.publish(items, cwdsFor(items));
    };
    scan();
    for (auto _ : state) {
        state.PauseTiming();
        scan();
        state.ResumeTiming();
        popover.showAt(QRect(600, 0, 24, 24));
        QPixmap frame = popover.grab();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        popover.hide();
        w.world.settle();
        apptest::AppWorld::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = rowsOf(popover);
}
BENCHMARK(BM_OpenPopover300AfterHiddenScans)->ArgName("new_rows")->Apply(offAndOn);

// What the popover pays for one published scan of 300 candidates whose figures changed:
// closed (nothing is built) and open (the figures are updated in place).
void BM_PublishScan300(benchmark::State& state) {
    const bool open = state.range(0) != 0;
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    auto items = candidates(300, 0);
    const CwdMap cwds = cwdsFor(items);
    w.publish(items, cwds);
    if (open) {
        popover.showAt(QRect(600, 0, 24, 24));
        w.world.settle();
        apptest::AppWorld::processEvents();
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (auto& item : items) {
            item.elapsed += 120;
            item.cpuPercent = (item.pid + round) % 10 * 0.3;
        }
        w.publish(items, cwds);
    }
    state.counters["rows"] = rowsOf(popover);
}
BENCHMARK(BM_PublishScan300)->ArgName("open")->Apply(offAndOn);

// A scan published while the popover is open that changes which processes are listed: a
// quarter of the 300 are new each time (the rest take new figures), until the rows are drawn.
void BM_RescanOpenPopover300(benchmark::State& state) {
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    int generation = 0;
    auto scan = [&] {
        auto items = candidates(300, ++generation);
        for (auto& item : items) item.elapsed += generation * 120;
        w.publish(items, cwdsFor(items));
    };
    scan();
    popover.showAt(QRect(600, 0, 24, 24));  // off screen the tab builds nothing
    w.world.settle();
    apptest::AppWorld::processEvents();
    for (auto _ : state) {
        scan();
        QPixmap frame = popover.grab();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["rows"] = rowsOf(popover);
}
BENCHMARK(BM_RescanOpenPopover300)->Apply(overTwoSeconds);

// One keystroke in the filter of the open popover with 300 rows, until it is drawn: one that
// narrows the list to 11 rows ("project1" to "project12") and the one that widens it back.
void BM_FilterKeystroke300(benchmark::State& state) {
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    QLineEdit* filter = openOn300(w, popover);
    const QString wide = QStringLiteral("project1");     // 111 rows
    const QString narrow = QStringLiteral("project12");  // 11 rows
    const bool widen = state.range(0) != 0;
    filter->setText(widen ? narrow : wide);
    apptest::AppWorld::processEvents();
    for (auto _ : state) {
        filter->setText(widen ? wide : narrow);
        apptest::AppWorld::processEvents();
        QPixmap frame = popover.grab();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        state.counters["rows"] = rowsOf(popover);
        filter->setText(widen ? narrow : wide);
        apptest::AppWorld::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FilterKeystroke300)->ArgName("widen")->Apply(offAndOn);

// Typing the filter into the open popover with 300 rows and clearing it again, one keystroke
// an iteration ("p", "pr", ... "project12", then back to ""), until each is drawn.
void BM_FilterTypeAndErase300(benchmark::State& state) {
    apptest::AppWorld w;
    app::PopoverWindow popover(w.context);
    QLineEdit* filter = openOn300(w, popover);
    const QString word = QStringLiteral("project12");
    std::vector<QString> keystrokes;
    for (qsizetype n = 1; n <= word.size(); ++n) keystrokes.push_back(word.left(n));
    for (qsizetype n = word.size() - 1; n >= 0; --n) keystrokes.push_back(word.left(n));
    std::size_t next = 0;
    for (auto _ : state) {
        filter->setText(keystrokes[next++ % keystrokes.size()]);
        apptest::AppWorld::processEvents();
        QPixmap frame = popover.grab();
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FilterTypeAndErase300)->Unit(benchmark::kMillisecond)->Iterations(36);

void BM_MemoryAcrossAnHourOfScans(benchmark::State& state) {
    for (auto _ : state) {
        apptest::AppWorld w;
        app::PopoverWindow popover(w.context);
        app::TrayController tray(w.context, popover);
        tray.setReducedMotionProbe([] { return true; });
        auto scan = [&](int generation) {
            const auto items = candidates(200, generation);
            w.publish(items, cwdsFor(items));
        };
        // One popover visit first, so its widgets exist in both measurements.
        scan(0);
        popover.showAt(QRect(600, 0, 24, 24));
        w.world.settle();
        apptest::AppWorld::processEvents();
        popover.hide();
        apptest::AppWorld::processEvents();
        const long first = residentKB();
        for (int generation = 1; generation <= 30; ++generation) scan(generation);
        popover.showAt(QRect(600, 0, 24, 24));
        w.world.settle();
        apptest::AppWorld::processEvents();
        popover.hide();
        apptest::AppWorld::processEvents();
        const long after = residentKB();
        state.counters["rss_first_scan_KB"] = static_cast<double>(first);
        state.counters["rss_after_30_scans_KB"] = static_cast<double>(after);
        state.counters["growth_pct"] =
            100.0 * static_cast<double>(after - first) / static_cast<double>(first);
    }
}
BENCHMARK(BM_MemoryAcrossAnHourOfScans)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
