// Rule lines: parsing never crashes, and serializing a parsed rule and parsing it again gives
// the same rule whenever the text form can express it. A scoped rule whose substring ends in
// " @" cannot be written: "x @" + " @ " + "p" reads back as ("x", "@ p").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorlent/CustomRule.h"
#include "vorlent/IgnoreRule.h"
#include "vorlent/Text.h"

using vorlent::CustomRule;
using vorlent::IgnoreRule;

namespace {
bool trimmed(std::string_view s) {
    return !s.empty() && vorlent::Text::trimHorizontal(s) == s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    if (auto rule = IgnoreRule::parse(line)) {
        if (rule->substring.empty()) std::abort();
        if (rule->pathPrefix && rule->pathPrefix->empty()) std::abort();
        const bool expressible =
            trimmed(rule->substring) && rule->substring.find(" @ ") == std::string::npos &&
            (!rule->pathPrefix || (trimmed(*rule->pathPrefix) && !rule->substring.ends_with(" @")));
        if (expressible && IgnoreRule::parse(IgnoreRule::serialize(*rule)) != rule) std::abort();
    }
    if (auto rule = CustomRule::parse(line)) {
        if (rule->substring.empty() || rule->label.empty()) std::abort();
        const bool expressible = trimmed(rule->substring) && trimmed(rule->label) &&
                                 rule->substring.find('=') == std::string::npos;
        if (expressible && CustomRule::parse(CustomRule::serialize(*rule)) != rule) std::abort();
        std::vector<CustomRule> rules{*rule};
        if (vorlent::Text::isValidUtf8(rule->substring) &&
            CustomRule::firstMatch(rule->substring, rules) != &rules[0]) {
            std::abort();  // every rule matches its own substring
        }
    }
    return 0;
}
