/*
 * Builds the sentences the user reads in notifications and dialogs about new strays, cleans,
 * refused kills and unreadable preferences. Clean results arrive as a summary, and its counts and
 * reasons decide which wording is used. Reasons for processes left running pass through one shared
 * helper that tidies and shortens them, so a notification and a dialog give them alike.
 */
#include "vorlent/engine/EngineTexts.h"

#include <cstddef>

#include "vorlent/Formatting.h"
#include "vorlent/Text.h"

namespace vorlent::EngineTexts {

namespace {

// A kill's reason as the user reads it: inert, short, without a closing full stop (the text
// around it sets its own).
std::string inertReason(const std::string& reason) {
    constexpr std::size_t reasonCap = 160;  // characters
    // Made safe first, so that the trimming and the cap work on the text as shown. The loop strips
    // stops and spaces in any mix: "in use. ." becomes "in use". A reason of nothing but stops
    // ends up empty, which the callers treat as no reason.
    std::string why = Text::terminalSafe(reason);
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    if (Text::characterCount(why) > reasonCap)
        why = Text::prefixCharacters(why, reasonCap) + "\u2026";
    return why;
}

// "Not ended: PID 8 now runs vim; PID 9 holds a terminal that is in use." A few reasons,
// then how many more; empty when the clean has none to give.
std::string notEndedLine(const CleanSummary& summary) {
    constexpr std::size_t shown = 3;
    std::string line;
    std::size_t listed = 0;
    for (const auto& reason : summary.notEndedReasons) {
        if (listed == shown) break;
        auto why = inertReason(reason);
        if (why.empty()) continue;
        line += (listed == 0 ? "Not ended: " : "; ") + why;
        ++listed;
    }
    if (listed == 0) return {};
    // With five usable reasons, three are listed and the line ends in "; and 2 more."
    if (auto more = summary.notEndedReasons.size() - listed; more > 0)
        line += "; and " + std::to_string(more) + " more";
    return line + ".";
}

}  // namespace

Notification newStrayNotification(const std::vector<ProcessItem>& newItems) {
    Notification n;
    // One process is named with its path; several are listed by label alone, separated by commas.
    if (newItems.size() == 1) {
        n.title = "New stray process";
        n.body = newItems.front().displayLabel() + ": " + newItems.front().displayPath();
    } else {
        n.title = std::to_string(newItems.size()) + " new stray processes";
        for (std::size_t i = 0; i < newItems.size(); ++i) {
            if (i) n.body += ", ";
            n.body += newItems[i].displayLabel();
        }
    }
    return n;
}

Notification cleanResultNotification(const CleanSummary& summary) {
    // Nothing requested plus a reason means the clean did not run. With a count above zero the
    // reason is added further down instead: a queued request carries the results of the clean
    // before it, even when its own run was then blocked.
    if (summary.requested == 0 && !summary.notRunReason.empty())
        return cleanBlockedNotification(summary.notRunReason);
    Notification n;
    if (summary.requested == 0) {
        n.title = "Nothing to clean";
        n.body = "No unprotected safe-to-clean processes.";
    } else {
        n.title = "Cleaned " + std::to_string(summary.cleaned) + " of " +
                  std::to_string(summary.requested);
        // The summary counts in KB and the formatter takes bytes: 1536 KB becomes 1572864 bytes
        // and reads "~1.5 MB". It is a sum of resident sizes, in which shared pages can count more
        // than once, hence the tilde.
        n.body = "~" + Formatting::byteCountString(summary.reclaimedKB * 1024) + " reclaimed";
        // With 5 requested and 4 cleaned this adds "; 1 process did not end".
        if (auto left = summary.requested - summary.cleaned; left > 0)
            n.body += "; " + std::to_string(left) + (left == 1 ? " process" : " processes") +
                      " did not end";
        if (auto why = notEndedLine(summary); !why.empty()) n.body += "\n" + why;
        if (!summary.notRunReason.empty()) n.body += "\n" + summary.notRunReason;
    }
    return n;
}

Notification cleanBlockedNotification(const std::string& reason) {
    Notification n;
    n.title = "Nothing cleaned";
    n.body = reason;
    return n;
}

std::string unreadablePreferencesMessage(const std::string& path, const std::string& reason) {
    constexpr std::size_t reasonCap = 240;  // characters
    // Closing stops are kept here, since the reason stands inside parentheses and does not end the
    // sentence.
    std::string why = Text::terminalSafe(reason);
    if (Text::characterCount(why) > reasonCap)
        why = Text::prefixCharacters(why, reasonCap) + "\u2026";
    const std::string where = path.empty() ? std::string() : " at " + Text::terminalSafe(path);
    return "Vorlent cannot read its preferences" + where + " (" + why +
           "). Changes made here are not saved, and cleaning is off until the file is fixed or "
           "reset.";
}

// Tells the same cases as cleanResultNotification in one string, without the memory figure or the
// separate count of processes left running.
std::string cleanActionDialog(const CleanSummary& summary) {
    if (summary.requested == 0)
        return summary.notRunReason.empty() ? "No unprotected safe-to-clean processes."
                                            : summary.notRunReason;
    std::string dialog = "Cleaned " + std::to_string(summary.cleaned) + " of " +
                         std::to_string(summary.requested) + ".";
    if (auto why = notEndedLine(summary); !why.empty()) dialog += "\n" + why;
    if (!summary.notRunReason.empty()) dialog += " " + summary.notRunReason;
    return dialog;
}

std::string killRefusedMessage(const ProcessItem& item, const std::string& reason) {
    std::string message = Text::terminalSafe(item.displayLabel()) + " (PID " +
                          std::to_string(item.pid) + ") was not ended";
    // Without a usable reason the sentence simply ends after "was not ended".
    if (auto why = inertReason(reason); !why.empty()) message += ": " + why;
    return message + ".";
}

Notification cleanLogFailureNotification(const std::string& file, const std::string& reason) {
    Notification n;
    n.title = "Clean log not written";
    n.body = "The processes were ended, but " + file + " could not be written: " + reason + ".";
    return n;
}

}  // namespace vorlent::EngineTexts
