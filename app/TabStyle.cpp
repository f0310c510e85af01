#include "TabStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QVBoxLayout>

namespace vorlent::app::style {

QFont font(Text text, bool bold, bool monospaced) {
    QFont f = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
    const qreal base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10;
    switch (text) {
        case Text::subheadline:
            f.setPointSizeF(base);
            break;
        case Text::small:
            f.setPointSizeF(base - 1);
            break;
        case Text::smallest:
            f.setPointSizeF(base - 2);
            break;
    }
    f.setBold(bold);
    return f;
}

QColor color(const QPalette& palette, Tone tone) {
    QColor c = palette.color(QPalette::WindowText);
    switch (tone) {
        case Tone::primary:
            break;
        case Tone::secondary:
            c.setAlphaF(0.62);
            break;
        case Tone::tertiary:
            c.setAlphaF(0.42);
            break;
    }
    return c;
}

Label::Label(const QString& text, Text style, Tone tone, QWidget* parent, Qt::TextElideMode elide,
             bool bold, bool monospaced)
    : QLabel(text, parent), full_(text), elide_(elide) {
    setFont(font(style, bold, monospaced));
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color(p, tone));
    setPalette(p);
    setTextFormat(Qt::PlainText);
    if (elide_ != Qt::ElideNone) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setToolTip(text);
    }
}

QSize Label::minimumSizeHint() const {
    if (elide_ == Qt::ElideNone) return QLabel::minimumSizeHint();
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height()};
}

void Label::paintEvent(QPaintEvent* event) {
    if (elide_ == Qt::ElideNone) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(full_, elide_, area.width()));
}

QWidget* emptyState(const QString& text, QWidget* parent) {
    auto* area = new QWidget(parent);
    auto* layout = new QVBoxLayout(area);
    auto* label = new Label(text, Text::small, Tone::secondary, area);
    label->setObjectName(QStringLiteral("emptyState"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label, 0, Qt::AlignCenter);
    return area;
}

}  // namespace vorlent::app::style
