/*
 * Derives fonts from the application font and colours from a palette the caller passes, and puts
 * them on labels and scroll bars. Fonts go through one scaling helper, dimmed colours through one
 * blend. The results are values fixed at the call, so a widget coloured here keeps its colour
 * after a palette change unless its caller sets it again; the scroll bar alone renews itself,
 * through followPalette.
 */
#include "Style.h"

#include "Theme.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QStyle>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>

namespace vorlent::app::Style {

namespace {
// A font sized in pixels reports a point size of -1, so each kind is scaled in its own unit: 10 pt
// times 1.08 is 10.8 pt, while 13 px times 0.8 is 10.4, rounded to 10 px.
QFont scaled(qreal factor, bool bold = false) {
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(font.pixelSize() * factor));
    font.setBold(bold);
    return font;
}
// Blends each channel linearly: t = 0 gives `a`, t = 1 gives `b`. Alpha is not carried over, so
// the result is opaque.
QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t,
                            a.greenF() * (1 - t) + b.greenF() * t,
                            a.blueF() * (1 - t) + b.blueF() * t);
}
}  // namespace

QFont headline() {
    return scaled(1.08, true);
}
QFont subheadline() {
    return scaled(0.95);
}
QFont small() {
    return scaled(0.88);
}
QFont smallest() {
    return scaled(0.8);
}

QFont monospaced(const QFont& like) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (like.pointSizeF() > 0)
        font.setPointSizeF(like.pointSizeF());
    else
        font.setPixelSize(like.pixelSize());
    font.setBold(like.bold());
    return font;
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

// Mixed with the background rather than made translucent, so text stays crisp when it is
// rendered into images or onto translucent surfaces.
QColor secondary(const QPalette& palette) {
    // Black text on a white window becomes a grey of about 97 out of 255 here, and about 148 with
    // tertiary's 0.58.
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.38);
}
QColor tertiary(const QPalette& palette) {
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.58);
}
QColor red(const QPalette& palette) {
    return isDark(palette) ? QColor(0xff, 0x7b, 0x63) : QColor(0xc0, 0x1c, 0x28);
}
QColor orange(const QPalette& palette) {
    return isDark(palette) ? QColor(0xff, 0xa3, 0x48) : QColor(0xc6, 0x46, 0x00);
}
QColor green(const QPalette& palette) {
    return isDark(palette) ? QColor(0x57, 0xe3, 0x89) : QColor(0x1f, 0x8a, 0x56);
}

QColor fieldBorder(const QPalette& palette) {
    return mix(palette.color(QPalette::Text), palette.color(QPalette::Base), 0.5);
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    // Labels draw with WindowText, input fields with Text and buttons with ButtonText, so setting
    // all three covers each kind of widget.
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    p.setColor(QPalette::ButtonText, color);
    widget->setPalette(p);
}

void slimScrollBar(QAbstractScrollArea* area) {
    QScrollBar* bar = area->verticalScrollBar();
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    followPalette(bar, [bar] {
        QColor handle = QApplication::palette().color(QPalette::WindowText);
        handle.setAlphaF(0.3);
        bar->setStyleSheet(
            QStringLiteral(
                "QScrollBar:vertical { width: 8px; background: transparent; margin: 2px 2px 2px "
                "0; }"
                "QScrollBar::handle:vertical { background: rgba(%1,%2,%3,%4); border-radius: 3px; "
                "min-height: 24px; }"
                "QScrollBar[scrollable=\"false\"]::handle:vertical { background: transparent; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; "
                "}")
                .arg(handle.red())
                .arg(handle.green())
                .arg(handle.blue())
                .arg(handle.alpha()));
    });
    auto restyle = [bar](int minimum, int maximum) {
        const bool scrollable = maximum > minimum;
        // An unset property also reads as false, so without isValid() the first call for a list
        // too short to scroll would return here, and the scrollable="false" rule would not match.
        if (bar->property("scrollable").isValid() &&
            bar->property("scrollable").toBool() == scrollable)
            return;
        bar->setProperty("scrollable", scrollable);
        // A changed property does not make the style sheet's selectors match anew; polishing again
        // does.
        bar->style()->unpolish(bar);
        bar->style()->polish(bar);
        bar->update();
    };
    // rangeChanged reports only later changes, so the present range is applied directly.
    restyle(bar->minimum(), bar->maximum());
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, restyle);
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    // Markup in the text is shown as typed instead of being interpreted.
    l->setTextFormat(Qt::PlainText);
    setTextColor(l, color);
    return l;
}

}  // namespace vorlent::app::Style
