#include "vorlent/ScanRules.h"
#include "vorlent/Parsing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vorlent/CwdResolver.h"
#include "vorlent/SessionHosts.h"
#include "vorlent/Text.h"

namespace vorlent::ScanRules {
namespace {

bool isFieldSeparator(char c) {
    return c == ' ' || c == '\t';
}

using Parsing::signedDecimal;

std::int64_t readCount(std::string_view text) {
    return signedDecimal<std::int64_t>(text).value_or(0);
}

// The whole text must be a number; the listing never prints infinities or NaN, and one
// would poison every sum and sort downstream, so those count as unreadable too.
double parsePercent(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
    return value;
}

bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Words of a command line split at spaces and tabs (the listing joins argv with spaces).
std::vector<std::string_view> words(std::string_view text, std::size_t most) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (out.size() < most) {
        while (pos < text.size() && isFieldSeparator(text[pos])) ++pos;
        if (pos >= text.size()) break;
        std::size_t end = pos;
        while (end < text.size() && !isFieldSeparator(text[end])) ++end;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::string_view argv0(std::string_view command) {
    auto first = words(command, 1);
    return first.empty() ? std::string_view{} : first.front();
}

// How far up a chain of shells the folding looks; real chains are two or three long.
constexpr int maxShellDepth = 32;

// The first ancestor of a process (given its parent) that is not a shell, and the shells on
// the way there, nearest first.
Pid throughShells(Pid parent, const ShellLinks& shells, std::vector<Pid>* path) {
    for (int depth = 0; depth < maxShellDepth; ++depth) {
        auto it = shells.find(parent);
        if (it == shells.end()) break;
        if (path) path->push_back(parent);
        parent = it->second.ppid;
    }
    return parent;
}

std::optional<ProcessItem> buildItem(const ProcessRecord& record, double elapsedThreshold,
                                     const std::vector<CustomRule>& customRules,
                                     const PidSet& serviceManagerPIDs,
                                     std::optional<ProcessKind> unnamedKind = std::nullopt) {
    ProcessItem item;
    if (const CustomRule* rule = CustomRule::firstMatch(record.command, customRules)) {
        item.kind = ProcessKind::custom;
        item.customLabel = rule->label;
        item.ownRule = *rule;
    } else if (auto kind = detectKind(record.command)) {
        item.kind = *kind;
    } else if (unnamedKind) {
        item.kind = *unnamedKind;
    } else {
        return std::nullopt;
    }
    item.ownKind = item.kind;
    item.pid = record.pid;
    item.ppid = record.ppid;
    item.elapsed = record.elapsed;
    item.cpuPercent = record.cpuPercent;
    item.rssKB = record.rssKB;
    item.parentIsServiceManager = serviceManagerPIDs.count(record.ppid) > 0;

    const bool hasTTY = ProcessItem::isTTYAttached(record.tty);
    const bool isOld = item.elapsed >= elapsedThreshold;
    // Whether it serves a registered port is the enumeration's to judge, once the rows are
    // folded: it may be any process of the row.
    item.riskTier = riskTier(item.kind, hasTTY, item.isOrphan(), isOld);
    item.startTime = record.startTime;
    item.command = record.command;
    item.tty = record.tty;
    return item;
}

}  // namespace

std::optional<PSLine> parsePSLine(std::string_view line) {
    std::string_view fields[6];
    std::size_t pos = 0;
    for (auto& field : fields) {
        while (pos < line.size() && isFieldSeparator(line[pos])) ++pos;
        if (pos == line.size()) return std::nullopt;
        std::size_t end = pos;
        while (end < line.size() && !isFieldSeparator(line[end])) ++end;
        if (end == line.size()) return std::nullopt;
        field = line.substr(pos, end - pos);
        pos = end;
    }
    const std::string_view args = Text::trimHorizontal(line.substr(pos));
    if (args.empty()) return std::nullopt;
    const auto pid = signedDecimal<Pid>(fields[0]);
    const auto ppid = signedDecimal<Pid>(fields[1]);
    if (!pid || !ppid) return std::nullopt;
    return PSLine{*pid,
                  *ppid,
                  std::string(fields[2]),
                  std::string(fields[3]),
                  std::string(fields[4]),
                  std::string(fields[5]),
                  std::string(args)};
}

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
        if (colon > pos) {
            if (count < 3) pieces[count] = readCount(rest.substr(pos, colon - pos));
            ++count;
        }
        pos = colon + 1;
    }
    std::uint64_t hours = 0, minutes = 0, seconds = 0;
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

ProcessRecord recordOf(const PSLine& line) {
    ProcessRecord record;
    record.pid = line.pid;
    record.ppid = line.ppid;
    record.elapsed = parseElapsed(line.etime);
    record.tty = line.tty;
    record.cpuPercent = parsePercent(line.pcpu);
    record.rssKB = readCount(line.rss);
    record.command = line.args;
    return record;
}

std::vector<ProcessRecord> parseListing(std::string_view psOutput) {
    std::vector<ProcessRecord> records;
    Parsing::forEachLine(psOutput, [&](std::string_view line) {
        if (auto parsed = parsePSLine(line)) records.push_back(recordOf(*parsed));
    });
    return records;
}

RiskTier riskTier(ProcessKind kind, bool hasTTY, bool isOrphan, bool isOld) {
    const bool quiet = !hasTTY && isOrphan && isOld;
    switch (ProcessKinds::family(kind)) {
        case KindFamily::runtime:
            return RiskTier::high;
        case KindFamily::server:
            return quiet ? RiskTier::moderate : RiskTier::high;
        case KindFamily::runner:
            return quiet ? RiskTier::easy : RiskTier::moderate;
        case KindFamily::custom:
            return RiskTier::moderate;
    }
    return RiskTier::high;
}

bool isServiceManagerCommand(std::string_view command) {
    command = Text::trimHorizontal(command);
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
    if (first != "systemd" && !endsWith(first, "/systemd")) return false;
    for (std::string_view word = next(); !word.empty(); word = next()) {
        if (word == "--user") return true;
    }
    return false;
}

bool isShellCommandString(std::string_view command) {
    static constexpr std::string_view shellNames[] = {"sh",  "dash", "bash", "zsh",
                                                      "ksh", "mksh", "fish"};
    const auto argv = words(command, 64);
    if (argv.empty()) return false;
    std::size_t i = 0;
    std::string_view program = SessionHosts::programName(argv[0]);
    if (program == "busybox") {
        // busybox sh -c …; as "sh" itself it already shows the applet as argv[0].
        if (argv.size() < 2 || (argv[1] != "sh" && argv[1] != "ash")) return false;
        program = "sh";
        i = 1;
    }
    if (std::find(std::begin(shellNames), std::end(shellNames), program) == std::end(shellNames))
        return false;
    bool commandString = false;
    for (++i; i < argv.size(); ++i) {
        const std::string_view word = argv[i];
        if (word == "-" || word == "--" || word.size() < 2 || word.front() != '-') break;
        if (word.starts_with("--")) continue;  // --login, --norc, --noprofile
        const auto letters = word.substr(1);
        if (!std::all_of(letters.begin(), letters.end(),
                         [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }))
            return false;
        if (letters.find('c') != std::string_view::npos) commandString = true;
        // -o NAME and -O NAME take the next word.
        if (letters.back() == 'o' || letters.back() == 'O') ++i;
    }
    return commandString && i < argv.size();
}

std::vector<ProcessItem> enumerate(const std::vector<ProcessRecord>& listing,
                                   const Filters& filters, const ScanContext& context) {
    // The user's service manager adopts what a dead launcher leaves behind, like PID 1.
    PidSet serviceManagers;
    ShellLinks shells;
    for (const auto& record : listing) {
        if (isServiceManagerCommand(record.command)) serviceManagers.insert(record.pid);
        if (isShellCommandString(record.command))
            shells.emplace(record.pid, ShellLink{record.ppid, record.cpuPercent, record.rssKB});
    }

    std::vector<ProcessItem> items;
    struct Adopter {
        ProcessKind kind;
        std::string tty;
    };
    std::unordered_map<Pid, Adopter> adopters;
    for (const auto& record : listing) {
        // A shell running a command string is a link to what it runs, not a tool.
        if (shells.count(record.pid) > 0) continue;
        // What cargo or `go run` built and started belongs to that row, and so do the workers
        // pytest-xdist and uvicorn --reload start ("python -c …"), when they share its terminal.
        // The listing comes in PID order, so the parent is usually seen before its child.
        std::optional<ProcessKind> unnamedKind;
        if (auto adopter = adopters.find(record.ppid);
            adopter != adopters.end() && adopter->second.tty == record.tty)
            unnamedKind = adopter->second.kind;
        auto item = buildItem(record, filters.elapsedThreshold, filters.customRules,
                              serviceManagers, unnamedKind);
        if (!item) continue;
        // Before the facts: an ignored or dismissed row needs nothing read.
        if (!filters.plainIgnoreNames.empty()) {
            bool ignored = false;
            for (const auto& name : filters.plainIgnoreNames) {
                if (Text::containsCaseInsensitive(item->command, name)) {
                    ignored = true;
                    break;
                }
            }
            if (ignored) continue;
        }
        if (!filters.dismissedPIDs.empty() && filters.dismissedPIDs.count(item->pid) > 0) continue;
        std::string program;
        if (context.facts) {
            // A process that cannot be read (gone, replaced, hidden) is not one to end.
            auto facts = context.facts(item->pid, item->startTime);
            if (!facts) continue;
            if (!facts->ownedByCaller && context.containerPIDs.count(item->pid) == 0) continue;
            program = std::move(facts->program);
            item->executable = std::move(facts->executable);
        }
        if (program.empty()) {
            // argv[0] as a retitled server writes it: "sshd: me@pts/0" is sshd.
            std::string_view first = argv0(item->command);
            if (first.size() > 1 && first.back() == ':') first.remove_suffix(1);
            program = SessionHosts::programName(first);
        }
        if (SessionHosts::isSessionHost(program, words(item->command, 16))) continue;
        if (item->kind == ProcessKind::cargo || item->kind == ProcessKind::goRun ||
            item->kind == ProcessKind::pytest || item->kind == ProcessKind::uvicorn)
            adopters.emplace(item->pid, Adopter{item->kind, item->tty});
        items.push_back(std::move(*item));
    }

    items =
        mergeSameKind(collapseWrappers(std::move(items), shells, filters.elapsedThreshold), shells);

    std::map<Pid, std::set<std::int64_t>> listening;
    bool listenersUnknown = false;
    if (context.listeners && !items.empty()) {
        std::vector<Pid> pids;
        for (const auto& item : items) {
            pids.push_back(item.pid);
            pids.insert(pids.end(), item.memberPIDs.begin(), item.memberPIDs.end());
        }
        if (auto found = context.listeners(pids))
            listening = std::move(*found);
        else
            listenersUnknown = true;
    }
    for (auto& item : items) {
        // Unread sockets clear no row of serving a registered port.
        bool servesRegistered = listenersUnknown;
        auto visit = [&](Pid pid) {
            auto it = listening.find(pid);
            if (it == listening.end()) return;
            for (auto port : it->second) {
                item.listeningPorts.insert(port);
                if (context.registeredPorts.contains(port)) servesRegistered = true;
            }
        };
        visit(item.pid);
        for (Pid member : item.memberPIDs) visit(member);
        // Any process of the row serving a registered development port keeps it in review.
        if (servesRegistered && item.riskTier == RiskTier::easy) item.riskTier = RiskTier::moderate;
    }

    if (!filters.disabledKinds.empty()) {
        std::erase_if(items, [&](const ProcessItem& item) {
            return filters.disabledKinds.count(item.kind) > 0;
        });
    }
    return items;
}

std::optional<ProcessItem> makeItem(const ProcessRecord& record, double elapsedThreshold,
                                    const std::vector<CustomRule>& customRules,
                                    const PidSet& serviceManagerPIDs) {
    return buildItem(record, elapsedThreshold, customRules, serviceManagerPIDs);
}

std::vector<ProcessItem> collapseWrappers(std::vector<ProcessItem> items, const ShellLinks& shells,
                                          double elapsedThreshold) {
    // Children by the first ancestor that is not a shell, with the shells in between.
    std::unordered_map<Pid, std::vector<std::size_t>> childrenOf;
    std::vector<std::vector<Pid>> shellPath(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        childrenOf[throughShells(items[i].ppid, shells, &shellPath[i])].push_back(i);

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
            if (c == w || consumed.count(items[c].pid) > 0) continue;
            if (only) {
                several = true;
                break;
            }
            only = c;
        }
        if (!only || several) continue;
        const ProcessItem& child = items[*only];
        consumed.insert(wrapper.pid);
        consumed.insert(child.pid);

        ProcessItem folded = wrapper;
        folded.command = child.command;
        folded.kind = child.kind;
        // The row is what the wrapper is: an editor that started `npx some-mcp-server` and
        // went away leaves the wrapper orphaned, while its child always has the wrapper for a
        // parent. A child on a terminal the wrapper lacks may have someone watching it.
        folded.riskTier = riskTier(child.kind, wrapper.hasTTY(), wrapper.isOrphan(),
                                   wrapper.elapsed >= elapsedThreshold);
        if (folded.riskTier == RiskTier::easy && child.hasTTY())
            folded.riskTier = RiskTier::moderate;
        folded.customLabel.reset();
        folded.cpuPercent = wrapper.cpuPercent + child.cpuPercent;
        folded.rssKB = wrapper.rssKB + child.rssKB;
        // Outermost first: the shells from the wrapper down, then the child and what it holds.
        const auto& path = shellPath[*only];
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            const ShellLink& shell = shells.at(*it);
            folded.cpuPercent += shell.cpuPercent;
            folded.rssKB += shell.rssKB;
            folded.memberPIDs.push_back(*it);
        }
        folded.memberPIDs.push_back(child.pid);
        folded.memberPIDs.insert(folded.memberPIDs.end(), child.memberPIDs.begin(),
                                 child.memberPIDs.end());
        folded.listeningPorts.insert(child.listeningPorts.begin(), child.listeningPorts.end());
        replacements.emplace(w, std::move(folded));
    }
    if (consumed.empty()) return items;

    std::vector<ProcessItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto r = replacements.find(i); r != replacements.end()) {
            out.push_back(std::move(r->second));
        } else if (consumed.count(items[i].pid) == 0) {
            out.push_back(std::move(items[i]));
        }
    }
    return out;
}

std::vector<ProcessItem> mergeSameKind(std::vector<ProcessItem> items, const ShellLinks& shells) {
    // Which row holds each process.
    std::unordered_map<Pid, std::size_t> rowOf;
    for (std::size_t i = 0; i < items.size(); ++i) {
        rowOf.emplace(items[i].pid, i);
        for (Pid member : items[i].memberPIDs) rowOf.emplace(member, i);
    }
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> parentRow(items.size(), none);
    std::vector<std::vector<Pid>> shellPath(items.size());
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Pid parent = throughShells(items[i].ppid, shells, &shellPath[i]);
        auto it = rowOf.find(parent);
        if (it == rowOf.end() || it->second == i) continue;
        const ProcessItem& p = items[it->second];
        // A plain Node child of a JavaScript test runner is one of its workers (vitest's pool
        // starts its forks as "node …/tinypool/…/process.js" before they take their title).
        // Below a server it may be anything the server started, so it stays a row of its own.
        const bool sameTool = p.kind == items[i].kind && p.customLabel == items[i].customLabel;
        const bool runnerWorker = items[i].kind == ProcessKind::node &&
                                  (p.kind == ProcessKind::vitest || p.kind == ProcessKind::jest ||
                                   p.kind == ProcessKind::playwrightTest);
        if (!sameTool && !runnerWorker) continue;
        parentRow[i] = it->second;
        any = true;
    }
    if (!any) return items;

    // The row each one ends up in: the topmost of its run of same-kind ancestors.
    auto rootOf = [&](std::size_t i) {
        std::size_t steps = 0;
        while (parentRow[i] != none && steps++ <= items.size()) i = parentRow[i];
        // A cycle (PID reuse can make one in a listing) keeps the row on its own.
        return parentRow[i] == none ? i : none;
    };
    // In place: the rows that grow are tops (no parent row), and the members read are not, so
    // a member is read as it was listed.
    std::vector<bool> absorbed(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (parentRow[i] == none) continue;
        const std::size_t root = rootOf(i);
        if (root == none || root == i) continue;
        absorbed[i] = true;
        ProcessItem& row = items[root];
        const ProcessItem& member = items[i];
        for (Pid shell : shellPath[i]) {
            const ShellLink& link = shells.at(shell);
            row.cpuPercent += link.cpuPercent;
            row.rssKB += link.rssKB;
            row.memberPIDs.push_back(shell);
        }
        row.memberPIDs.push_back(member.pid);
        row.memberPIDs.insert(row.memberPIDs.end(), member.memberPIDs.begin(),
                              member.memberPIDs.end());
        row.cpuPercent += member.cpuPercent;
        row.rssKB += member.rssKB;
        row.listeningPorts.insert(member.listeningPorts.begin(), member.listeningPorts.end());
        // The row is judged as its top process: a worker is never an orphan of its own. A
        // member on a terminal that the top process lacks means someone may be watching.
        if (row.riskTier == RiskTier::easy && member.hasTTY()) row.riskTier = RiskTier::moderate;
    }
    std::vector<ProcessItem> kept;
    kept.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!absorbed[i]) kept.push_back(std::move(items[i]));
    return kept;
}

std::vector<ProcessItem> applyScopedIgnores(std::vector<ProcessItem> items,
                                            const std::unordered_map<Pid, ProcessCwd>& cwds,
                                            const std::vector<IgnoreRule>& rules,
                                            std::string_view home) {
    std::vector<std::pair<const IgnoreRule*, CwdResolver::FolderForms>> scoped;
    for (const auto& rule : rules) {
        if (rule.pathPrefix)
            scoped.emplace_back(&rule, CwdResolver::folderForms(*rule.pathPrefix, home));
    }
    if (scoped.empty()) return items;

    // Rows share folders; each is resolved once.
    std::unordered_map<std::string, CwdResolver::FolderForms> forms;
    std::vector<ProcessItem> out;
    out.reserve(items.size());
    for (auto& item : items) {
        // The folder is resolved only for a row that a rule's text matches.
        bool resolved = false;
        const CwdResolver::FolderForms* path = nullptr;
        bool hidden = false;
        for (const auto& [rule, folder] : scoped) {
            if (!Text::containsCaseInsensitive(item.command, rule->substring)) continue;
            if (!resolved) {
                resolved = true;
                if (const auto cwd = cwds.find(item.pid); cwd != cwds.end()) {
                    auto [it, fresh] = forms.try_emplace(cwd->second.fullPath);
                    if (fresh) it->second = CwdResolver::cwdForms(cwd->second.fullPath, home);
                    path = &it->second;
                }
            }
            if (path == nullptr || CwdResolver::isUnder(*path, folder)) {
                hidden = true;
                break;
            }
        }
        if (!hidden) out.push_back(std::move(item));
    }
    return out;
}

}  // namespace vorlent::ScanRules
