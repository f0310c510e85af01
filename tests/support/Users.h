#pragma once
// Whether a test can act as another user. Root is not enough: in a user namespace made by a plain
// user (how the PID-namespace launcher runs without root), the test is root there, yet only its
// own user and group are mapped, so it cannot become nobody, chown to nobody, or see a process
// of anyone else.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>

namespace vorlent::testing {

// Whether an id_map file (/proc/self/uid_map or gid_map; lines of "inside outside count") maps
// `id` of this namespace. The first namespace maps every id.
inline bool idMapped(const char* mapFile, unsigned long id) {
    std::ifstream map(mapFile);
    unsigned long inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count)
        if (id >= inside && id - inside < count) return true;
    return false;
}

constexpr unsigned long nobodyId = 65534;

// Root with nobody (65534:65534) mapped: a test may start processes and own files as nobody.
inline bool canActAsNobody() {
    return ::geteuid() == 0 && idMapped("/proc/self/uid_map", nobodyId) &&
           idMapped("/proc/self/gid_map", nobodyId);
}

constexpr const char* cannotActAsNobody =
    "needs root with user nobody mapped (not a plain user, nor root of a user namespace that maps "
    "one user) to act as another user";

}  // namespace vorlent::testing
