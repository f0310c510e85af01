#pragma once
// The settings window's text forms of the engine's settings, and its stepper rules. Pure, so
// the round trips are tested without widgets.

#include <QString>
#include <string>
#include <vector>

#include "vorlent/CustomRule.h"

namespace vorlent::app::SettingsBindings {

// Lines joined with "\n".
QString joinLines(const std::vector<std::string>& lines);
// Split at "\n", trim spaces and tabs from each line, drop the lines left empty.
std::vector<std::string> nonEmptyLines(const QString& text);
QString customRulesText(const std::vector<CustomRule>& rules);
// Each line through CustomRule::parse; rejected lines are dropped.
std::vector<CustomRule> customRulesFromText(const QString& text);

struct Stepper {
    double minimum;
    double maximum;
    double step;
    const char* prefix;  // "Every " / "Stale after "
};
inline constexpr Stepper intervalStepper{60, 3600, 60, "Every "};
inline constexpr Stepper thresholdStepper{300, 7200, 300, "Stale after "};
// "Every 2 min": whole minutes, truncated toward zero.
QString stepperLabel(const Stepper& stepper, double seconds);
// One press up (+1) or down (-1), kept within the range.
double stepped(const Stepper& stepper, double seconds, int direction);

// Help text with `inline code` set in a monospaced face (backquotes not shown), as HTML.
QString helpTextHtml(const QString& text);

}  // namespace vorlent::app::SettingsBindings
