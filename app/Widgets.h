#pragma once
// Small controls that Qt Widgets lacks: a segmented tab picker, an on/off switch, a borderless
// icon button, and a divider line.

#include <QAbstractButton>
#include <QFrame>
#include <QStringList>
#include <QTextEdit>
#include <QToolButton>
#include <QWidget>
#include <optional>

#include "Symbols.h"

namespace vorlent::app {

class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentedControl(const QStringList& segments, QWidget* parent = nullptr);
    int currentIndex() const { return current_; }
    void setCurrentIndex(int index);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  Q_SIGNALS:
    void currentChanged(int index);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QRectF segmentRect(int index) const;
    QStringList segments_;
    int current_ = 0;
};

class Switch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A flat button showing only a symbol, with a tooltip (and the same text as accessible name).
class IconButton : public QToolButton {
    Q_OBJECT
  public:
    IconButton(Symbol symbol, const QString& toolTip, QWidget* parent = nullptr, int iconSize = 16);
    void setSymbol(Symbol symbol);
    Symbol symbol() const { return symbol_; }
    void setSymbolColor(const QColor& color);
    void setToolTipText(const QString& toolTip);

  protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void refreshIcon();
    Symbol symbol_;
    std::optional<QColor> color_;  // absent: the palette's dimmed text colour
};

// One line of text, cut with an ellipsis to whatever width the layout gives it.
class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    Qt::TextElideMode mode_;
};

// Read-only text the user can select and copy. It wraps at spaces and, where a long token
// (a command line, a path) does not fit, anywhere inside it, while the text itself stays as
// given: what is copied is exactly what was set, with no hidden break hints.
class WrappingText : public QTextEdit {
    Q_OBJECT
  public:
    explicit WrappingText(const QString& text, QWidget* parent = nullptr);
    QString text() const { return toPlainText(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    int lastHeight_ = -1;
};

QFrame* divider(QWidget* parent);

}  // namespace vorlent::app
