/*
 * Reads a custom rule from a line of text, writes one back as text, and picks the earliest rule in
 * a list whose substring occurs in a command line, ignoring case.
 */
#include "vorlent/CustomRule.h"

#include "vorlent/Text.h"

namespace vorlent {

std::optional<CustomRule> CustomRule::parse(std::string_view line) {
    const auto equals = line.find('=');
    const std::string_view substring = Text::trimHorizontal(line.substr(0, equals));
    if (substring.empty()) return std::nullopt;
    std::string_view label;
    if (equals != std::string_view::npos) label = Text::trimHorizontal(line.substr(equals + 1));
    // With no '=' or nothing after it, the substring doubles as the label: "worker =" gives
    // "worker" for both.
    if (label.empty()) label = substring;
    return CustomRule{std::string(substring), std::string(label)};
}

std::string CustomRule::serialize(const CustomRule& rule) {
    return rule.substring + " = " + rule.label;
}

const CustomRule* CustomRule::firstMatch(std::string_view command,
                                         const std::vector<CustomRule>& rules) {
    for (const auto& rule : rules) {
        if (Text::containsCaseInsensitive(command, rule.substring)) return &rule;
    }
    return nullptr;
}

}  // namespace vorlent
