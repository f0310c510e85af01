// Any listing line: the parser and the item builder must not crash, and what they produce
// must be consistent with the line they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlent/ScanRules.h"
#include "vorlent/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto parsed = vorlent::ScanRules::parsePSLine(line);
    // The second rule is a two-byte UTF-8 character, which takes matching beyond ASCII.
    const std::vector<vorlent::CustomRule> rules{{"runserver", "Django"}, {"\xC3\x9F", "sharp"}};
    // Empty when the line does not parse or when makeItem declines it, so a present item also
    // means parsed may be dereferenced below.
    const auto item = parsed ? vorlent::ScanRules::makeItem(vorlent::ScanRules::recordOf(*parsed),
                                                            1800, rules, {1})
                             : std::nullopt;
    if (item) {
        if (item->pid != parsed->pid || item->ppid != parsed->ppid) std::abort();
        if (item->command != parsed->args || item->command.empty()) std::abort();
        if (item->kind == vorlent::ProcessKind::custom && !item->customLabel) std::abort();
        (void)item->displayPath();
        (void)item->displayLabel();
        // Whatever the line, a row serving a registered port is never safe to clean unasked.
        vorlent::ScanRules::ScanContext context;
        context.registeredPorts = {5173};
        // Claims that every process asked about holds port 5173, the one registered above, so
        // whichever row comes out of the line is serving a registered port.
        context.listeners = [](const std::vector<vorlent::Pid>& pids) {
            std::map<vorlent::Pid, std::set<std::int64_t>> found;
            for (auto pid : pids) found[pid] = {5173};
            return std::optional(found);
        };
        // The same record goes through the whole enumeration, since the item built above was never
        // given any listeners. It may yield no rows, and the loop then checks nothing.
        const auto rows = vorlent::ScanRules::enumerate({vorlent::ScanRules::recordOf(*parsed)},
                                                        {.customRules = rules}, context);
        for (const auto& row : rows)
            if (row.riskTier == vorlent::RiskTier::easy) std::abort();
    }
    (void)vorlent::ScanRules::detectKind(line);
    (void)vorlent::ScanRules::hasDevModeFlag(line);
    (void)vorlent::ScanRules::isWrapperCommand(line);
    (void)vorlent::ScanRules::isServiceManagerCommand(line);
    // Checked for every input, parsed or not: lenient decoding must turn any bytes into valid
    // UTF-8.
    if (!vorlent::Text::isValidUtf8(vorlent::Text::decodeUtf8Lenient(line))) std::abort();
    return 0;
}
