/*
 * Converts between the engine's settings and the text shown for them, with no widget or stored
 * state involved. Reading text back drops lines that carry nothing, so a round trip may come out
 * shorter than what was typed.
 */
#include "SettingsBindings.h"

#include <QStringList>
#include <algorithm>
#include <cmath>

namespace vorlent::app::SettingsBindings {

QString joinLines(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << QString::fromStdString(line);
    return out.join(QLatin1Char('\n'));
}

namespace {
QString trimSpacesAndTabs(const QString& line) {
    qsizetype start = 0, end = line.size();
    // Only these two characters count as blank; a carriage return or a no-break space stays. On an
    // all-blank line start meets end and the result is empty.
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(line[start])) ++start;
    while (end > start && blank(line[end - 1])) --end;
    return line.mid(start, end - start);
}
}  // namespace

std::vector<std::string> nonEmptyLines(const QString& text) {
    std::vector<std::string> out;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = trimSpacesAndTabs(raw);
        if (!line.isEmpty()) out.push_back(line.toStdString());
    }
    return out;
}

QString customRulesText(const std::vector<CustomRule>& rules) {
    std::vector<std::string> lines;
    for (const auto& rule : rules) lines.push_back(CustomRule::serialize(rule));
    return joinLines(lines);
}

std::vector<CustomRule> customRulesFromText(const QString& text) {
    std::vector<CustomRule> rules;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (auto rule = CustomRule::parse(line.toStdString())) rules.push_back(std::move(*rule));
    }
    return rules;
}

QString stepperLabel(const Stepper& stepper, double seconds) {
    // 150 s is 2.5 minutes and reads as 2 min.
    const double minutes = std::trunc(seconds / 60.0);
    return QString::fromLatin1(stepper.prefix) + QString::number(static_cast<long long>(minutes)) +
           QStringLiteral(" min");
}

double stepped(const Stepper& stepper, double seconds, int direction) {
    // Moves from the exact value without snapping to multiples of the step: with intervalStepper,
    // 90 s up gives 150, while 3570 up would be 3630 and is held at 3600.
    const double next = seconds + stepper.step * direction;
    return std::clamp(next, stepper.minimum, stepper.maximum);
}

QString helpTextHtml(const QString& text) {
    QString html;
    bool inCode = false;
    QString span;
    // Each span is escaped before the tags are put around it, so <path> in the text is shown
    // literally.
    auto flush = [&] {
        if (inCode)
            html += QStringLiteral("<code style=\"font-family: monospace;\">") +
                    span.toHtmlEscaped() + QStringLiteral("</code>");
        else
            html += span.toHtmlEscaped();
        span.clear();
    };
    for (QChar c : text) {
        if (c == QLatin1Char('`')) {
            // Flush before the flip, since flush styles the finished span by the old state.
            flush();
            inCode = !inCode;
        } else {
            span += c;
        }
    }
    // An unmatched backquote is shown as typed.
    if (inCode) {
        html += QStringLiteral("`") + span.toHtmlEscaped();
    } else {
        flush();
    }
    return html;
}

}  // namespace vorlent::app::SettingsBindings
