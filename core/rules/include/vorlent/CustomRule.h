#pragma once
// The user's own rules that surface processes as kind custom, and their text form.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlent {

// Surfaces processes whose command line contains `substring` as kind custom under `label`.
// Text form: "substring = label".
struct CustomRule {
    std::string substring;
    std::string label;
    bool operator==(const CustomRule&) const = default;

    static std::optional<CustomRule> parse(std::string_view line);
    static std::string serialize(const CustomRule& rule);
    // First rule in list order whose substring occurs case-insensitively; absent otherwise.
    static const CustomRule* firstMatch(std::string_view command,
                                        const std::vector<CustomRule>& rules);
};

}  // namespace vorlent
