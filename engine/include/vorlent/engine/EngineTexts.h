#pragma once
// What the engine says to the user: its notifications and dialog texts. Pure functions; every
// text that quotes a process, a path or a reason makes it inert first.

#include <string>
#include <vector>

#include "vorlent/ProcessItem.h"
#include "vorlent/engine/Cleaning.h"
#include "vorlent/engine/Seams.h"

namespace vorlent::EngineTexts {

Notification newStrayNotification(const std::vector<ProcessItem>& newItems);
Notification cleanResultNotification(const CleanSummary& summary);
// What a clean that cleanBlockedReason() stopped posts.
Notification cleanBlockedNotification(const std::string& reason);
// A clean's dialog: "Cleaned 2 of 3." / "No unprotected safe-to-clean processes.", with a
// line "Not ended: ..." (a few reasons, then how many more) when there are any.
std::string cleanActionDialog(const CleanSummary& summary);
// What a refused row's kill tells the user: "pytest (PID 8) was not ended: PID 8 now runs
// vim." The label and the reason are made inert and the reason is kept short.
std::string killRefusedMessage(const ProcessItem& item, const std::string& reason);
// What the settings window says over preferences it cannot read. The path and the reason (a
// parser's message may quote any byte) are made inert and the reason is kept short.
std::string unreadablePreferencesMessage(const std::string& path, const std::string& reason);
// What the engine posts when the clean log could not be written after processes ended.
Notification cleanLogFailureNotification(const std::string& file, const std::string& reason);
inline constexpr const char* scanActionDialog = "Rescanning for strays.";

}  // namespace vorlent::EngineTexts
