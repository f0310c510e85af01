#pragma once
// Names for the files, sockets and sessions a test makes that no other run shares: PIDs cannot
// tell runs apart, since every test binary in a PID namespace of its own has the same small
// PID, and two runs of the suite may share the machine's /tmp, tmux and screen folders.

#include <cstdio>
#include <random>
#include <string>

namespace vorlent::testing {

inline std::string uniqueName(const std::string& prefix) {
    std::random_device random;
    char token[20];
    std::snprintf(token, sizeof token, "%08x%08x", static_cast<unsigned>(random()),
                  static_cast<unsigned>(random()));
    return prefix + token;
}

}  // namespace vorlent::testing
