/*
 * Maps the tabs' text sizes and tones onto the shared Style helpers and builds labels from them. A
 * Label fixes its font and colour when it is constructed; with an elide mode it also gives up its
 * claim on width and paints the shortened text itself, while without one QLabel does the drawing.
 */
#include "TabStyle.h"

#include "Style.h"

#include <QPainter>
#include <QVBoxLayout>

namespace vorlent::app::style {

QFont font(Text text, bool bold, bool monospaced) {
    QFont f;
    switch (text) {
        case Text::subheadline:
            f = Style::subheadline();
            break;
        case Text::small:
            f = Style::small();
            break;
        case Text::smallest:
            f = Style::smallest();
            break;
    }
    if (monospaced) f = Style::monospaced(f);
    // Must come last: the base styles and the monospaced copy bring a weight of their own, and the
    // caller's `bold` overrides it either way.
    f.setBold(bold);
    return f;
}

QColor color(const QPalette& palette, Tone tone) {
    switch (tone) {
        case Tone::primary:
            return palette.color(QPalette::WindowText);
        case Tone::secondary:
            return Style::secondary(palette);
        case Tone::tertiary:
            return Style::tertiary(palette);
    }
    return palette.color(QPalette::WindowText);
}

Label::Label(const QString& text, Text textStyle, Tone tone, QWidget* parent,
             Qt::TextElideMode elide, bool bold, bool monospaced)
    : QLabel(text, parent), full_(text), elide_(elide) {
    // Qualified because QWidget::font() would hide the free function inside this class.
    setFont(style::font(textStyle, bold, monospaced));
    Style::setTextColor(this, color(palette(), tone));
    setTextFormat(Qt::PlainText);
    if (elide_ != Qt::ElideNone) {
        // Ignored lets a layout make the label narrower than its text; with QLabel's usual policy
        // a long text would hold the column wide.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setToolTip(text);
    }
}

QSize Label::minimumSizeHint() const {
    if (elide_ == Qt::ElideNone) return QLabel::minimumSizeHint();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3,
            QLabel::minimumSizeHint().height()};
}

void Label::paintEvent(QPaintEvent* event) {
    if (elide_ == Qt::ElideNone) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    // Shortened at each paint from full_, not from the last result, so the text grows back when
    // the label widens.
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(full_, elide_, area.width()));
}

QWidget* emptyState(const QString& text, QWidget* parent) {
    auto* area = new QWidget(parent);
    auto* layout = new QVBoxLayout(area);
    auto* label = new Label(text, Text::small, Tone::secondary, area);
    label->setObjectName(QStringLiteral("tabEmptyState"));
    label->setAlignment(Qt::AlignCenter);
    // Wrapping works because this label has no elide mode and QLabel paints it.
    label->setWordWrap(true);
    // The label takes the full width and centres its text: placed by its own size hint, a
    // wrapping label picks a narrow width and breaks short sentences in two.
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addStretch(1);
    return area;
}

}  // namespace vorlent::app::style
