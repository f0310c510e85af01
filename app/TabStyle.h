#pragma once
// Text styles, colours and small widgets shared by the Containers and Cleaned tabs. Sizes
// follow the application font so the tabs match the rest of the popover and the desktop.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>
#include <QWidget>

namespace vorlent::app::style {

enum class Text { subheadline, small, smallest };
enum class Tone { primary, secondary, tertiary };

QFont font(Text text, bool bold = false, bool monospaced = false);
QColor color(const QPalette& palette, Tone tone);

// A one-line label. With an elide mode it shortens itself to the width it is given (the full
// text stays in text() and in the tooltip); without one it keeps its full width.
class Label : public QLabel {
  public:
    Label(const QString& text, Text textStyle, Tone tone, QWidget* parent = nullptr,
          Qt::TextElideMode elide = Qt::ElideNone, bool bold = false, bool monospaced = false);

    // The whole text, also while it is drawn shortened.
    QString fullText() const { return full_; }
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString full_;
    Qt::TextElideMode elide_;
};

// The empty state: one small secondary text centred in the whole area.
QWidget* emptyState(const QString& text, QWidget* parent);

}  // namespace vorlent::app::style
