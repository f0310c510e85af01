#pragma once
// main() of the benchmarks that drive a real tray on a private bus: they re-execute themselves
// in a PID namespace of their own (the tray ends every safe stray it can see, which must be the
// benchmark's own), then run under a QCoreApplication with a TrayBus opened for them.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "PidNamespace.h"
#include "TrayBus.h"

namespace vorlent::bench {

// A positive whole number from the environment, or fallback.
inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    const int n = std::atoi(v);
    return n > 0 ? n : fallback;
}

// Runs body with the bus open below rootPrefix; answers its exit status, 77 where no PID
// namespace can be made and 1 where the bus does not start.
inline int runTrayBench(int argc, char** argv, const std::string& rootPrefix,
                        const std::function<int(testing::TrayBus&)>& body) {
    const auto isolation = testing::isolateInPidNamespace(argc, argv);
    if (!isolation.isolated) {
        std::printf("SKIP: %s\n", isolation.skipReason.c_str());
        return 77;
    }
    QCoreApplication app(argc, argv);
    testing::TrayBus trayBus;
    if (const std::string why = trayBus.open(rootPrefix); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    return body(trayBus);
}

}  // namespace vorlent::bench
