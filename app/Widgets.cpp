/*
 * Implements the small custom widgets of the interface: a segmented tab bar, an on/off switch, an
 * icon button, an eliding label, a selectable wrapping text and a divider line. The painted ones
 * take their colours from the palette at paint time, while the icon button bakes its colour into
 * an icon and must rebuild it when the palette changes. Setters store the new value first and then
 * ask for a repaint, a new layout or a new icon. The wrapping text works with its layout in a
 * loop: a resize may change its height, which asks for another layout pass until the height
 * settles.
 */
#include "Widgets.h"

#include <QFocusEvent>
#include <QTextDocument>
#include <cmath>
#include <memory>

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Style.h"

namespace vorlent::app {

SegmentedControl::SegmentedControl(const QStringList& segments, QWidget* parent)
    : QWidget(parent), segments_(segments) {
    // Focus comes by the Tab key only, so a mouse click switches segments without bringing up the
    // focus ring.
    setFocusPolicy(Qt::TabFocus);
    setFont(Style::small());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Tabs"));
}

// Mouse and keyboard input both end here, and the range check is what lets them pass an index
// without testing it. Choosing the current segment again emits nothing, so a slot that sets the
// same index back does not loop. The index is stored before the signal, so receivers already see
// the new one.
void SegmentedControl::setCurrentIndex(int index) {
    if (index < 0 || index >= segments_.size() || index == current_) return;
    current_ = index;
    setAccessibleDescription(segments_[index]);
    update();
    Q_EMIT currentChanged(index);
}

QSize SegmentedControl::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = 0;
    for (const QString& s : segments_) width += metrics.horizontalAdvance(s) + 24;
    return {width, metrics.height() + 10};
}

// Segments share the width equally whatever their text: at width 204 with four segments, inner is
// 200 wide, each segment 50, and index 2 starts at 102. The lower bound of 1 avoids dividing by
// zero for an empty list.
QRectF SegmentedControl::segmentRect(int index) const {
    const QRectF inner = QRectF(rect()).adjusted(2, 2, -2, -2);
    const qreal w = inner.width() / std::max<qsizetype>(1, segments_.size());
    return QRectF(inner.left() + w * index, inner.top(), w, inner.height());
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool dark = Style::isDark(pal);
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor track = pal.color(QPalette::WindowText);
    track.setAlphaF(dark ? 0.12 : 0.07);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(outer, 6, 6);

    // The shadow is painted before the selected segment and 0.6 px lower, so only a thin edge
    // shows beneath it.
    const QRectF sel = segmentRect(current_);
    QColor shadow(0, 0, 0, dark ? 90 : 38);
    p.setBrush(shadow);
    p.drawRoundedRect(sel.translated(0, 0.6), 5, 5);
    p.setBrush(dark ? pal.color(QPalette::Button).lighter(135) : pal.color(QPalette::Base));
    p.drawRoundedRect(sel, 5, 5);

    for (int i = 0; i < segments_.size(); ++i) {
        const QRectF r = segmentRect(i);
        // Separators touching the selected segment are left out on both sides. With four segments
        // and index 1 selected, only the line before segment 3 is drawn.
        if (i > 0 && i != current_ && i - 1 != current_) {
            QColor sep = pal.color(QPalette::WindowText);
            sep.setAlphaF(0.18);
            p.setPen(QPen(sep, 1));
            p.drawLine(QPointF(r.left(), r.top() + 5), QPointF(r.left(), r.bottom() - 5));
        }
        QFont f = font();
        f.setWeight(i == current_ ? QFont::DemiBold : QFont::Normal);
        p.setFont(f);
        p.setPen(i == current_ ? pal.color(QPalette::WindowText) : Style::secondary(pal));
        p.drawText(r, Qt::AlignCenter, segments_[i]);
    }
    if (hasFocus()) {
        p.setPen(QPen(pal.color(QPalette::Highlight), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(sel.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
}

// A press in the 2 px margin around the segments matches none of them and leaves the selection
// alone.
void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    for (int i = 0; i < segments_.size(); ++i) {
        if (segmentRect(i).contains(event->position())) setCurrentIndex(i);
    }
}

// The arrows do not wrap: Left on the first segment asks for -1, which setCurrentIndex ignores.
// Other keys go to the base class so that parent widgets can still handle them.
void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left)
        setCurrentIndex(current_ - 1);
    else if (event->key() == Qt::Key_Right)
        setCurrentIndex(current_ + 1);
    else
        QWidget::keyPressEvent(event);
}

// QAbstractButton supplies the clicking and Space key handling; being checkable is what makes a
// click flip the state that paintEvent reads.
Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF track =
        QRectF(0, 0, 40, 22).translated((width() - 40) / 2.0, (height() - 22) / 2.0);
    QColor off = pal.color(QPalette::WindowText);
    off.setAlphaF(Style::isDark(pal) ? 0.28 : 0.2);
    QColor on = pal.color(QPalette::Highlight);
    if (!isEnabled()) {
        on.setAlphaF(0.4);
        // Halves the alpha chosen above, so a disabled switch that is off drops from 0.28 to 0.14
        // on a dark palette and from 0.2 to 0.1 on a light one.
        off.setAlphaF(off.alphaF() * 0.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, 11, 11);
    const qreal d = 18;
    // The knob keeps 2 px from the track's end: with the track at 0 it sits at x = 2 when off and
    // at 40 - 18 - 2 = 20 when on.
    const qreal x = isChecked() ? track.right() - d - 2 : track.left() + 2;
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(x, track.top() + 2.6, d, d));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(QPalette::Highlight).lighter(130), 1.5));
        // The ring lies outside the track, and with half its pen it reaches 2.25 px beyond it, so
        // the widget needs about 45 by 27 px to show it whole.
        p.drawRoundedRect(track.adjusted(-1.5, -1.5, 1.5, 1.5), 12.5, 12.5);
    }
}

IconButton::IconButton(Symbol symbol, const QString& toolTip, QWidget* parent, int iconSize)
    : QToolButton(parent), symbol_(symbol) {
    setAutoRaise(true);
    setIconSize(QSize(iconSize, iconSize));
    // Leaves 4 px around the icon on each side, so a 16 px icon makes a 24 px button.
    setFixedSize(iconSize + 8, iconSize + 8);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setToolTipText(toolTip);
    refreshIcon();
}

void IconButton::setSymbol(Symbol symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    refreshIcon();
}

// A colour set here replaces the palette's secondary colour and stays in force through later
// palette changes.
void IconButton::setSymbolColor(const QColor& color) {
    color_ = color;
    refreshIcon();
}

// The button shows no text, so its tooltip doubles as the name for screen readers. Calling
// setToolTip directly would leave that name behind.
void IconButton::setToolTipText(const QString& toolTip) {
    setToolTip(toolTip);
    setAccessibleName(toolTip);
}

// The icon holds a colour taken from the old palette, so it would keep that colour after a theme
// change if it were not rebuilt here.
void IconButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        refreshIcon();
    QToolButton::changeEvent(event);
}

void IconButton::refreshIcon() {
    setIcon(symbolIcon(symbol_, color_ ? *color_ : Style::secondary(palette())));
}

void IconButton::paintEvent(QPaintEvent* event) {
    QToolButton::paintEvent(event);
    // Styles draw no focus frame on flat tool buttons; keyboard users need to see where they are.
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), text_(text), mode_(mode) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(text);
}

// The size hint depends on the text, so the layout has to be told as well as the painting. The
// accessible name keeps the full text even when the label shows it cut.
void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics m(font());
    return {m.horizontalAdvance(text_), m.height()};
}

// The small minimum is what allows a layout to squeeze the label below its text width, where
// eliding starts.
QSize ElidedLabel::minimumSizeHint() const {
    return {20, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    // Cut only what does not fit: elidedText may already cut a text exactly as wide as the
    // label.
    const QString shown = fontMetrics().horizontalAdvance(text_) <= width()
                              ? text_
                              : fontMetrics().elidedText(text_, mode_, width());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

WrappingText::WrappingText(const QString& text, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    // Scroll bars are off because the widget is meant to be as tall as its text, a height the
    // layout obtains from heightForWidth.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without this flag in the size policy, layouts would not ask heightForWidth at all.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setPlainText(text);
}

int WrappingText::heightForWidth(int width) const {
    // Lay out a copy: this widget's own document follows its current width.
    std::unique_ptr<QTextDocument> copy(document()->clone());
    copy->setDefaultFont(font());
    // A negative text width would turn wrapping off in QTextDocument, hence the minimum of 1.
    copy->setTextWidth(std::max(1, width));
    // Rounding up keeps the last line whole: a height of 33.2 needs 34 px.
    return static_cast<int>(std::ceil(copy->size().height()));
}

QSize WrappingText::sizeHint() const {
    const int width = std::max(this->width(), 40);
    return {width, heightForWidth(width)};
}

QSize WrappingText::minimumSizeHint() const {
    return {40, fontMetrics().height()};
}

// Asks for a new layout only when the wrapped height really changed. The layout may answer with
// another resize, and the remembered height ends that exchange once the value is stable.
void WrappingText::resizeEvent(QResizeEvent* event) {
    QTextEdit::resizeEvent(event);
    const int height = heightForWidth(width());
    if (height != lastHeight_) {
        lastHeight_ = height;
        updateGeometry();
    }
}

void WrappingText::focusOutEvent(QFocusEvent* event) {
    // A selection left behind would look like a second, stale highlight.
    QTextCursor cursor = textCursor();
    // Opening a popup, such as the context menu, also takes the focus, and the selection must
    // survive that for Copy to work. textCursor returns a copy, so the cleared cursor has to be
    // set back.
    if (event->reason() != Qt::PopupFocusReason && cursor.hasSelection()) {
        cursor.clearSelection();
        setTextCursor(cursor);
    }
    QTextEdit::focusOutEvent(event);
}

// With no frame shape the line is just the widget's background, which is filled from the Window
// role; that is why the faint text colour is stored there. A given parent owns the returned line.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setFrameShape(QFrame::NoFrame);
    line->setAutoFillBackground(true);
    QPalette p = line->palette();
    QColor c = p.color(QPalette::WindowText);
    c.setAlphaF(0.12);
    p.setColor(QPalette::Window, c);
    line->setPalette(p);
    return line;
}

}  // namespace vorlent::app
