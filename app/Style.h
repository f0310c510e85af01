#pragma once
// The popover's and settings window's text styles and dimmed colours, all derived from the
// system font and palette so the app follows the desktop's theme.

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QAbstractScrollArea;
class QWidget;

namespace vorlent::app::Style {

QFont headline();     // title: system font, bold, a step up
QFont subheadline();  // section headers (callers make it bold)
QFont small();        // captions
QFont smallest();     // row details
QFont monospaced(const QFont& like);

QColor secondary(const QPalette& palette);  // dimmed foreground for less important text
QColor tertiary(const QPalette& palette);   // dimmer still
QColor red(const QPalette& palette);
QColor orange(const QPalette& palette);
QColor green(const QPalette& palette);
bool isDark(const QPalette& palette);
// The border of a text field: at least 3:1 against its background, light or dark.
QColor fieldBorder(const QPalette& palette);

// A label in the given font and colour role, for the many small texts of the popover.
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent);
void setTextColor(QWidget* widget, const QColor& color);

// The thin vertical scroll bar of every scrolling list (popover tabs, settings). It is always
// there, so the content's width does not change when the list grows long enough to scroll;
// with nothing to scroll only its empty track shows, which is invisible.
void slimScrollBar(QAbstractScrollArea* area);

}  // namespace vorlent::app::Style
