/*
 * Relates PIDs seen through /proc to this process's PID namespace and to the wall clock.
 * foreignProcReason tells whether /proc numbers processes as this process does; the functions that
 * take a PID look it up there, so their answers fit our PIDs only if it does. They return no value
 * when something cannot be read or parsed.
 */
#include "vorlent/ProcNamespace.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorlent/Parsing.h"
#include "vorlent/ProcFiles.h"

namespace vorlent::ProcNamespace {

std::optional<std::string> foreignProcReason() {
    char target[32];
    const ssize_t n = ::readlink("/proc/self", target, sizeof target);
    // readlink adds no ending zero and cuts a long target silently, so a full buffer counts as a
    // failure. It sets errno only for a negative result, hence EINVAL for the others.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
        const int err = n < 0 ? errno : EINVAL;
        return std::string("/proc/self cannot be read (") + std::strerror(err) +
               "), so /proc may belong to another PID namespace";
    }
    const std::string_view shown(target, static_cast<std::size_t>(n));
    const auto self = static_cast<Pid>(::getpid());
    if (Parsing::signedDecimal<Pid>(shown) == self) return std::nullopt;
    return "/proc belongs to another PID namespace (it shows this process as PID " +
           std::string(shown) + ", which is PID " + std::to_string(self) +
           " here); mount this namespace's own /proc first";
}

// Counts the PIDs on the NSpid line, one for each nested namespace: "4321 7" is one level down and
// gives 1, a lone "4321" gives 0.
std::optional<int> depthFromStatus(std::string_view status) {
    auto pids = ProcFiles::statusField(status, "NSpid");
    if (!pids || pids->empty()) return std::nullopt;
    int levels = 0;
    bool inNumber = false;
    for (char c : *pids) {
        const bool digit = c >= '0' && c <= '9';
        if (digit && !inNumber) ++levels;
        inNumber = digit;
    }
    if (levels == 0) return std::nullopt;
    return levels - 1;
}

std::optional<int> depthBelowOurs(Pid pid) {
    if (pid < 1) return std::nullopt;
    auto status = ProcFiles::readSmallFile(ProcFiles::pidPath(pid, "status"));
    if (status.failed()) return std::nullopt;
    return depthFromStatus(status.value);
}

std::optional<std::chrono::system_clock::time_point> wallClockStart(Pid pid) {
    if (pid < 1) return std::nullopt;
    auto line = ProcFiles::readSmallFile(ProcFiles::pidPath(pid, "stat"));
    ProcFiles::Stat st;
    if (line.failed() || !ProcFiles::parseStat(line.value, st)) return std::nullopt;
    timespec boot{};
    timespec wall{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
        return std::nullopt;
    using namespace std::chrono;
    const auto hz = ProcFiles::ticksPerSecond();
    // Whole seconds and leftover ticks are converted apart, since ticks times a billion would
    // overflow 64 bits after about three years at 100 ticks a second. There, 12345 ticks are 123 s
    // plus 45 ticks, or 450 ms.
    const auto sinceBoot =
        nanoseconds(static_cast<std::int64_t>(st.startTicks / hz) * 1'000'000'000 +
                    static_cast<std::int64_t>(st.startTicks % hz) * 1'000'000'000 / hz);
    const auto bootNow = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const auto wallNow = seconds(wall.tv_sec) + nanoseconds(wall.tv_nsec);
    // Wall time minus uptime is the moment of boot by the present clock, so setting the clock
    // moves the result. With wall 1000000 s, uptime 500 s and a start at 123.45 s, it is 999623.45
    // s.
    return system_clock::time_point(
        duration_cast<system_clock::duration>(wallNow - bootNow + sinceBoot));
}

}  // namespace vorlent::ProcNamespace
