#pragma once
// A runtime folder of the test binary's own when XDG_RUNTIME_DIR is not set (CI, a login
// without a session): otherwise Qt makes /tmp/runtime-$USER and leaves it behind. Made before
// the QApplication and removed after it.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vorlent::testing {

class PrivateRuntimeDir {
  public:
    PrivateRuntimeDir() {
        if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorlent-runtime-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;  // Qt falls back as it always did
        dir_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    }
    ~PrivateRuntimeDir() {
        if (dir_.empty()) return;
        ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

  private:
    std::filesystem::path dir_;
};

}  // namespace vorlent::testing
