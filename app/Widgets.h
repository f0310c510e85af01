#pragma once
// Small controls that Qt Widgets lacks: a segmented tab picker, an on/off switch, a borderless
// icon button, and a divider line.

#include <QAbstractButton>
#include <QFrame>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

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

  private:
    void refreshIcon();
    Symbol symbol_;
    QColor color_;
};

// One line of text, cut with an ellipsis to whatever width the layout gives it.
class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
    Qt::TextElideMode mode_;
};

QFrame* divider(QWidget* parent);

}  // namespace vorlent::app
