/*
 * Converts an ignore rule to and from one line of text: a substring alone, or a substring and a
 * path prefix joined by " @ ".
 */
#include "vorlent/IgnoreRule.h"

#include "vorlent/Text.h"

namespace vorlent {

std::optional<IgnoreRule> IgnoreRule::parse(std::string_view line) {
    constexpr std::string_view separator = " @ ";
    // The first separator splits, so "a @ b @ c" gives "a" and "b @ c"; a half left blank by
    // trimming rejects the whole line.
    if (const auto at = line.find(separator); at != std::string_view::npos) {
        const std::string_view substring = Text::trimHorizontal(line.substr(0, at));
        const std::string_view prefix = Text::trimHorizontal(line.substr(at + separator.size()));
        if (substring.empty() || prefix.empty()) return std::nullopt;
        return IgnoreRule{std::string(substring), std::string(prefix)};
    }
    const std::string_view substring = Text::trimHorizontal(line);
    if (substring.empty()) return std::nullopt;
    return IgnoreRule{std::string(substring), std::nullopt};
}

std::string IgnoreRule::serialize(const IgnoreRule& rule) {
    if (!rule.pathPrefix) return rule.substring;
    return rule.substring + " @ " + *rule.pathPrefix;
}

}  // namespace vorlent
