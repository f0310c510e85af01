/*
 * Turns a process listing into rated items: lines are parsed, matched to a kind by their command
 * text, given a risk tier and filtered. enumerate() drives this and parses the whole listing
 * before it builds the first item, because an item's rating depends on which PIDs are service
 * managers. Ignored and dismissed processes go next, then wrappers are folded into their child,
 * and disabled kinds are removed last. An unreadable age, CPU or memory figure becomes 0, but an
 * unreadable PID drops the line. No state is kept between calls.
 */
#include "vorlent/ScanCore.h"
#include "vorlent/Parsing.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vorlent/CwdResolver.h"
#include "vorlent/PortRegistry.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/Text.h"

namespace vorlent::ScanCore {
namespace {

bool isFieldSeparator(char c) {
    return c == ' ' || c == '\t';
}

using Parsing::signedDecimal;

// Falls back to 0 so that one odd column does not cost the whole process.
std::int64_t readCount(std::string_view text) {
    return signedDecimal<std::int64_t>(text).value_or(0);
}

// The whole text must be a number; the listing never prints infinities or NaN, and one
// would poison every sum and sort downstream, so those count as unreadable too.
double parsePercent(std::string_view text) {
    // from_chars() accepts no leading "+", so it is removed here. A second sign is refused by
    // hand, because "+-5" would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text, so "3.5%" gives 0 and not 3.5.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
    // The size is tested first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}

// The token stands at the start of the line or after "/", "." or " ", and is followed by a
// space or the end (after "." also by another ".").
bool hasTokenBoundary(std::string_view line, std::string_view token) {
    // find() reports an empty token at the start of any text, so it is refused up front.
    if (token.empty()) return false;
    // A hit inside a longer word does not end the search. In "vitest-x /bin/vitest" the first hit
    // is followed by "-", and the second one matches.
    for (auto pos = line.find(token); pos != std::string_view::npos;
         pos = line.find(token, pos + 1)) {
        const auto after = pos + token.size();
        const bool atEnd = after == line.size();
        const char next = atEnd ? '\0' : line[after];
        if (pos == 0) {
            if (atEnd || next == ' ') return true;
            continue;
        }
        switch (line[pos - 1]) {
            case '/':
            case ' ':
                if (atEnd || next == ' ') return true;
                break;
            case '.':
                if (atEnd || next == '.') return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// Word-shaped wrapper name: "npm …", "npm", "…/npm …", "…/npm".
bool namesTool(std::string_view lower, std::string_view tool) {
    // Unlike hasTokenBoundary(), a space before the name is not enough: "/usr/bin/npm ci" names
    // the tool, "sh -c npm" does not.
    if (lower == tool) return true;
    if (lower.size() > tool.size() && startsWith(lower, tool) && lower[tool.size()] == ' ') {
        return true;
    }
    for (auto pos = lower.find(tool); pos != std::string_view::npos;
         pos = lower.find(tool, pos + 1)) {
        if (pos == 0 || lower[pos - 1] != '/') continue;
        const auto after = pos + tool.size();
        if (after == lower.size() || lower[after] == ' ') return true;
    }
    return false;
}

// Consumes the line: its strings are moved into the item at the end. Returns nothing when neither
// a custom rule nor detectKind() recognises the command.
std::optional<ProcessItem> buildItem(PSLine&& line, double elapsedThreshold,
                                     const PidSet& registeredPIDs,
                                     const std::vector<CustomRule>& customRules,
                                     const StartTimeProvider& startTimeProvider,
                                     const PidSet& serviceManagerPIDs) {
    ProcessItem item;
    // Custom rules are asked first, so a user's rule wins over the built-in kind for the same
    // command.
    if (const CustomRule* rule = CustomRule::firstMatch(line.args, customRules)) {
        item.kind = ProcessKind::custom;
        item.customLabel = rule->label;
    } else if (auto kind = detectKind(line.args)) {
        item.kind = *kind;
    } else {
        return std::nullopt;
    }
    item.pid = line.pid;
    item.ppid = line.ppid;
    item.elapsed = parseElapsed(line.etime);
    item.cpuPercent = parsePercent(line.pcpu);
    item.rssKB = readCount(line.rss);
    // Filled in, like ppid, before isOrphan() is asked about this item below; keep that order.
    item.parentIsServiceManager = serviceManagerPIDs.count(line.ppid) > 0;

    const bool hasTTY = ProcessItem::isTTYAttached(line.tty);
    // The limit is inclusive: with a threshold of 3600, an age of "01:00:00" is already old.
    const bool isOld = item.elapsed >= elapsedThreshold;
    item.riskTier = riskTier(item.kind, hasTTY, item.isOrphan(), isOld);
    // Something serving a registered development port is never cleaned without review.
    if (item.riskTier == RiskTier::easy && registeredPIDs.count(item.pid) > 0) {
        item.riskTier = RiskTier::moderate;
    }
    if (startTimeProvider) item.startTime = startTimeProvider(item.pid);
    // The moves must stay last, because the kind, the custom rules and the terminal check all read
    // these strings.
    item.command = std::move(line.args);
    item.tty = std::move(line.tty);
    return item;
}

}  // namespace

std::string runPS() {
    return ProcessSource::listing();
}

std::optional<PSLine> parsePSLine(std::string_view line) {
    std::string_view fields[6];
    std::size_t pos = 0;
    for (auto& field : fields) {
        while (pos < line.size() && isFieldSeparator(line[pos])) ++pos;
        if (pos == line.size()) return std::nullopt;
        std::size_t end = pos;
        while (end < line.size() && !isFieldSeparator(line[end])) ++end;
        // A column that runs to the end of the line leaves no room for a command.
        if (end == line.size()) return std::nullopt;
        field = line.substr(pos, end - pos);
        pos = end;
    }
    const std::string_view args = Text::trimHorizontal(line.substr(pos));
    if (args.empty()) return std::nullopt;
    const auto pid = signedDecimal<Pid>(fields[0]);
    const auto ppid = signedDecimal<Pid>(fields[1]);
    // A heading line is dropped here as well, since its first columns are words.
    if (!pid || !ppid) return std::nullopt;
    return PSLine{*pid,
                  *ppid,
                  std::string(fields[2]),
                  std::string(fields[3]),
                  std::string(fields[4]),
                  std::string(fields[5]),
                  std::string(args)};
}

// Reads days, hours, minutes and seconds from the ps form, with the larger units optional.
// "2-03:04:05" is 2 * 24 + 3 = 51 hours, then 51 * 60 + 4 = 3064 minutes, then 3064 * 60 + 5 =
// 183845 seconds.
double parseElapsed(std::string_view text) {
    text = Text::trimHorizontal(text);
    std::int64_t days = 0;
    std::string_view rest = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        days = readCount(text.substr(0, dash));
        rest = text.substr(dash + 1);
    }
    std::int64_t pieces[3] = {0, 0, 0};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        auto colon = rest.find(':', pos);
        if (colon == std::string_view::npos) colon = rest.size();
        // Empty pieces are neither stored nor counted, so ":05" is 5 seconds.
        if (colon > pos) {
            if (count < 3) pieces[count] = readCount(rest.substr(pos, colon - pos));
            // Counting goes on past the three stored pieces. With four, none of the cases below
            // applies and the time part stays 0, while any days still count.
            ++count;
        }
        pos = colon + 1;
    }
    std::uint64_t hours = 0, minutes = 0, seconds = 0;
    // Pieces are stored from the left, so their number decides the unit of the first one: "02:10"
    // has two and means 2 minutes 10 seconds, or 130.
    if (count == 1) {
        seconds = static_cast<std::uint64_t>(pieces[0]);
    } else if (count == 2) {
        minutes = static_cast<std::uint64_t>(pieces[0]);
        seconds = static_cast<std::uint64_t>(pieces[1]);
    } else if (count == 3) {
        hours = static_cast<std::uint64_t>(pieces[0]);
        minutes = static_cast<std::uint64_t>(pieces[1]);
        seconds = static_cast<std::uint64_t>(pieces[2]);
    }
    // Unsigned arithmetic wraps instead of overflowing; real listings never come near.
    const std::uint64_t total =
        ((static_cast<std::uint64_t>(days) * 24 + hours) * 60 + minutes) * 60 + seconds;
    return static_cast<double>(static_cast<std::int64_t>(total));
}

// The first match wins, so specific tools are tested before the runtimes that start them: "node
// /app/node_modules/.bin/vite" is vite, not node. A new rule has to be placed with this in mind.
// No match keeps the process out of the items unless a custom rule claims it.
std::optional<ProcessKind> detectKind(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const std::string_view l = lowered;
    using K = ProcessKind;

    // Has to precede the next test, because "ms-playwright-mcp" contains "playwright-mcp" and the
    // browser would be taken for the server.
    if (contains(l, "ms-playwright-mcp") && (contains(l, "chrome") || contains(l, "chromium"))) {
        return K::chromeHelper;
    }
    if (contains(l, "@playwright/mcp") || contains(l, "playwright-mcp")) return K::playwrightMCP;
    if (contains(l, "@modelcontextprotocol") || contains(l, "mcp-server-")) return K::mcpServer;
    // Both words may stand anywhere in the command, so the MCP names must have been ruled out
    // above.
    if (contains(l, "playwright") && contains(l, "test")) return K::playwrightTest;

    struct TokenRule {
        std::string_view token;
        ProcessKind kind;
    };
    // The order counts when a command names two tools: "docker run img pytest" is pytest, because
    // that row comes first.
    static constexpr TokenRule runners[] = {
        {"pytest", K::pytest},   {"vitest", K::vitest}, {"vite", K::vite},   {"jest", K::jest},
        {"uvicorn", K::uvicorn}, {"docker", K::docker}, {"next", K::nextjs},
    };
    for (const auto& rule : runners) {
        if (hasTokenBoundary(l, rule.token)) return rule.kind;
    }
    // The token "next" does not match here, since a "-" follows it.
    if (contains(l, "next-server")) return K::nextjs;
    if (hasTokenBoundary(l, "astro")) return K::astro;
    if (hasTokenBoundary(l, "cargo")) return K::cargo;
    // The two words are matched with the space after them, at the start or behind a slash, as in
    // "/usr/local/go/bin/go run ./cmd".
    if (startsWith(l, "go run ") || contains(l, "/go run ")) return K::goRun;
    if (hasTokenBoundary(l, "ollama") || contains(l, "llama-server") || contains(l, "llama-cli")) {
        return K::llmServer;
    }
    if (contains(l, "node_modules/electron") || contains(l, "node_modules/.bin/electron")) {
        return K::electron;
    }
    // npm goes before node because npm is itself a script run by node: "node /usr/bin/npm ci" is
    // npm.
    if (hasTokenBoundary(l, "npm")) return K::npm;
    if (hasTokenBoundary(l, "bun")) return K::bun;
    if (hasTokenBoundary(l, "node")) return K::node;
    return std::nullopt;
}

bool hasDevModeFlag(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const std::string_view l = lowered;
    if (contains(l, "node_env=development") || contains(l, "node_env development")) return true;
    // The flag must be a whole word: "--watch" counts, "--watch=src" does not, and "--development"
    // is not taken for "--dev".
    for (std::string_view flag : {"--watch", "--dev", "--hot", "--reload"}) {
        if (hasTokenBoundary(l, flag)) return true;
    }
    return false;
}

// The tier drops by one step only when a process has no terminal, is an orphan and is old, all at
// once. A pytest run that meets all three is easy; with a terminal it is moderate. Kinds rated
// high or moderate without that test keep their tier in any case.
RiskTier riskTier(ProcessKind kind, bool hasTTY, bool isOrphan, bool isOld) {
    const bool quiet = !hasTTY && isOrphan && isOld;
    // There is no default label, so a compiler with switch warnings on can point out a new kind
    // that has no tier yet.
    switch (kind) {
        case ProcessKind::docker:
        case ProcessKind::uvicorn:
        case ProcessKind::node:
        case ProcessKind::llmServer:
            return RiskTier::high;
        case ProcessKind::npm:
        case ProcessKind::vite:
        case ProcessKind::bun:
        case ProcessKind::nextjs:
        case ProcessKind::astro:
        case ProcessKind::cargo:
        case ProcessKind::goRun:
        case ProcessKind::electron:
            return quiet ? RiskTier::moderate : RiskTier::high;
        case ProcessKind::pytest:
        case ProcessKind::vitest:
        case ProcessKind::jest:
        case ProcessKind::playwrightTest:
        case ProcessKind::playwrightMCP:
        case ProcessKind::chromeHelper:
        case ProcessKind::mcpServer:
            return quiet ? RiskTier::easy : RiskTier::moderate;
        case ProcessKind::custom:
            return RiskTier::moderate;
    }
    // The listed kinds have all returned by now; a value outside them gets the most cautious tier.
    return RiskTier::high;
}

// The script names cover npm started through node: in "node
// /usr/lib/node_modules/npm/bin/npm-cli.js run dev", no "npm" is followed by a space or the end,
// so namesTool() finds nothing.
bool isWrapperCommand(std::string_view command) {
    const std::string lowered = Text::lowercased(command);
    const std::string_view l = lowered;
    return namesTool(l, "npm") || namesTool(l, "npx") || contains(l, "npm-cli.js") ||
           contains(l, "npx-cli.js");
}

bool isServiceManagerCommand(std::string_view command) {
    command = Text::trimHorizontal(command);
    // Cuts the next word off the front of command, so each call continues where the last one
    // stopped. An empty word means that none are left.
    auto next = [&command]() -> std::string_view {
        const auto start = command.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            command = {};
            return {};
        }
        command.remove_prefix(start);
        const auto end = command.find_first_of(" \t");
        const std::string_view word = command.substr(0, end);
        command.remove_prefix(end == std::string_view::npos ? command.size() : end);
        return word;
    };
    const std::string_view first = next();
    // Only the program itself counts: "/usr/lib/systemd/systemd" passes,
    // "/usr/lib/systemd/systemd-logind" does not.
    if (first != "systemd" && !endsWith(first, "/systemd")) return false;
    // Without "--user" as a separate word, it is not a user's manager and the answer is false.
    for (std::string_view word = next(); !word.empty(); word = next()) {
        if (word == "--user") return true;
    }
    return false;
}

// Builds the item for a single line. The caller passes the service managers because one line
// cannot show what its parent is. Ignoring, dismissing and folding are left to enumerate().
std::optional<ProcessItem> makeItem(std::string_view line, double elapsedThreshold,
                                    const PidSet& registeredPIDs,
                                    const std::vector<CustomRule>& customRules,
                                    const StartTimeProvider& startTimeProvider,
                                    const PidSet& serviceManagerPIDs) {
    auto parsed = parsePSLine(line);
    if (!parsed) return std::nullopt;
    return buildItem(std::move(*parsed), elapsedThreshold, registeredPIDs, customRules,
                     startTimeProvider, serviceManagerPIDs);
}

std::vector<ProcessItem> enumerate(double elapsedThreshold,
                                   const std::optional<std::string>& psOutput,
                                   const std::optional<PidSet>& registeredPIDs,
                                   const std::vector<std::string>& ignoredNames,
                                   const PidSet& dismissedPIDs, const KindSet& disabledKinds,
                                   const std::vector<CustomRule>& customRules,
                                   const StartTimeProvider& startTimeProvider) {
    // Only a missing value makes these two lines fetch live data. An empty listing passed in gives
    // no items, and an empty set passed in means that no PID counts as registered.
    const std::string listing = psOutput ? *psOutput : runPS();
    const PidSet registered = registeredPIDs ? *registeredPIDs : PortRegistry::listeningPIDs();

    std::vector<PSLine> lines;
    Parsing::forEachLine(listing, [&](std::string_view line) {
        if (auto parsed = parsePSLine(line)) lines.push_back(std::move(*parsed));
    });

    // The user's service manager adopts what a dead launcher leaves behind, like PID 1.
    PidSet serviceManagers;
    // Needs a pass of its own, since a parent may be listed after its children.
    for (const auto& line : lines) {
        if (isServiceManagerCommand(line.args)) serviceManagers.insert(line.pid);
    }

    std::vector<ProcessItem> items;
    // buildItem() empties the lines as it goes, so they must not be read after this loop.
    for (auto& line : lines) {
        auto item = buildItem(std::move(line), elapsedThreshold, registered, customRules,
                              startTimeProvider, serviceManagers);
        if (!item) continue;
        // Ignored and dismissed processes leave before the folding and do not count as children
        // there: a wrapper with two children, one of them ignored, still folds into the other.
        if (!ignoredNames.empty()) {
            bool ignored = false;
            for (const auto& name : ignoredNames) {
                // Looks through the whole command, arguments included, and not just the program
                // name.
                if (Text::containsCaseInsensitive(item->command, name)) {
                    ignored = true;
                    break;
                }
            }
            if (ignored) continue;
        }
        if (!dismissedPIDs.empty() && dismissedPIDs.count(item->pid) > 0) continue;
        items.push_back(std::move(*item));
    }

    items = collapseWrappers(items);
    // Runs after the folding because a folded item carries the child's kind. With npm disabled, an
    // npm wrapper around vite stays visible as vite; with vite disabled, the pair disappears
    // together.
    if (!disabledKinds.empty()) {
        std::erase_if(items,
                      [&](const ProcessItem& item) { return disabledKinds.count(item.kind) > 0; });
    }
    return items;
}

// Merges a wrapper with its child when exactly one child is in the list. npm with PID 100 and its
// child vite with PID 101 become one item with PID 100 and vite's command. The other items keep
// their order and content.
std::vector<ProcessItem> collapseWrappers(const std::vector<ProcessItem>& items) {
    std::unordered_map<Pid, std::vector<std::size_t>> childrenOf;
    // Stores positions in items, not copies, under the parent's PID.
    for (std::size_t i = 0; i < items.size(); ++i) childrenOf[items[i].ppid].push_back(i);

    // PIDs already used in a fold, as wrapper or as child, so that no process takes part in two.
    // In a chain npm, npx, vite listed in that order, npm folds with npx and vite stays separate.
    PidSet consumed;
    std::unordered_map<std::size_t, ProcessItem> replacements;  // by the wrapper's position
    for (std::size_t w = 0; w < items.size(); ++w) {
        const ProcessItem& wrapper = items[w];
        if (!isWrapperCommand(wrapper.command)) continue;
        if (consumed.count(wrapper.pid) > 0) continue;
        const auto found = childrenOf.find(wrapper.pid);
        if (found == childrenOf.end()) continue;
        std::optional<std::size_t> only;
        bool several = false;
        for (std::size_t c : found->second) {
            // Skips an item listed as its own parent, and children that another fold has used.
            if (c == w || consumed.count(items[c].pid) > 0) continue;
            if (only) {
                several = true;
                break;
            }
            only = c;
        }
        // With several children no single command could stand for the group, so the wrapper and
        // its children stay as they are.
        if (!only || several) continue;
        const ProcessItem& child = items[*only];
        consumed.insert(wrapper.pid);
        consumed.insert(child.pid);

        // The copy keeps the wrapper's identity, such as PID, parent, age and terminal. What the
        // process does, and how risky it is, comes from the child.
        ProcessItem folded = wrapper;
        folded.command = child.command;
        folded.kind = child.kind;
        folded.riskTier = child.riskTier;
        // Otherwise displayLabel() would return the wrapper's custom label in place of the text
        // for the child's kind.
        folded.customLabel.reset();
        // The item stands for both processes, so their use is added up: 1.5 and 20.0 percent show
        // as 21.5.
        folded.cpuPercent = wrapper.cpuPercent + child.cpuPercent;
        folded.rssKB = wrapper.rssKB + child.rssKB;
        replacements.emplace(w, std::move(folded));
    }
    if (consumed.empty()) return items;

    std::vector<ProcessItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Replacements are looked up first because a folded wrapper's PID is in consumed too; with
        // the tests swapped, the merged item would be lost.
        if (auto r = replacements.find(i); r != replacements.end()) {
            out.push_back(std::move(r->second));
        } else if (consumed.count(items[i].pid) == 0) {
            out.push_back(items[i]);
        }
    }
    return out;
}

std::optional<std::string> parentCommand(Pid ppid, const std::vector<ProcessItem>& items) {
    // PID 1 and anything below it is never named as a parent. For others the answer depends on the
    // list: a parent that is not among the items gives nothing.
    if (ppid < 2) return std::nullopt;
    for (const auto& item : items) {
        if (item.pid == ppid) return item.displayPath();
    }
    return std::nullopt;
}

// Hides an item when one rule matches both its working directory and its command. A rule for
// "vite" under one project folder leaves vite in other folders visible.
std::vector<ProcessItem> applyScopedIgnores(const std::vector<ProcessItem>& items,
                                            const std::unordered_map<Pid, ProcessCwd>& cwds,
                                            const std::vector<IgnoreRule>& rules) {
    // Holds pointers into rules, which stays unchanged during the call. Rules without a path are
    // not applied here.
    std::vector<const IgnoreRule*> scoped;
    for (const auto& rule : rules) {
        if (rule.pathPrefix) scoped.push_back(&rule);
    }
    if (scoped.empty()) return items;

    std::vector<ProcessItem> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        const auto cwd = cwds.find(item.pid);
        bool hidden = false;
        // With no known working directory a path rule cannot be checked, so the item stays
        // visible.
        if (cwd != cwds.end()) {
            for (const IgnoreRule* rule : scoped) {
                if (CwdResolver::isUnderPrefix(cwd->second.fullPath, *rule->pathPrefix) &&
                    Text::containsCaseInsensitive(item.command, rule->substring)) {
                    hidden = true;
                    break;
                }
            }
        }
        if (!hidden) out.push_back(item);
    }
    return out;
}

}  // namespace vorlent::ScanCore
