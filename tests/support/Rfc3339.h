#pragma once
// A wall-clock time as Docker prints a container's start ("2024-05-01T10:00:00.123456789Z"),
// for stand-in clients that report real processes.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace vorlent::testing {

inline std::string rfc3339(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(at.time_since_epoch());
    const time_t whole = static_cast<time_t>(floor<seconds>(since).count());
    const auto fraction = (since - floor<seconds>(since)).count();
    tm parts{};
    ::gmtime_r(&whole, &parts);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%09lldZ", date, static_cast<long long>(fraction));
    return text;
}

}  // namespace vorlent::testing
