#pragma once
// The user's rules that hide processes from scans, and their text form.

#include <optional>
#include <string>
#include <string_view>

namespace vorlent {

// Hides processes whose command line contains `substring`, everywhere or only under a folder.
// Text form: "substring" or "substring @ ~/folder".
struct IgnoreRule {
    std::string substring;
    std::optional<std::string> pathPrefix;
    bool operator==(const IgnoreRule&) const = default;

    static std::optional<IgnoreRule> parse(std::string_view line);
    static std::string serialize(const IgnoreRule& rule);
};

}  // namespace vorlent
