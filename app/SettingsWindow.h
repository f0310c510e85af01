#pragma once
// "Vorlent Settings": every control bound straight to an engine setting (stored at once) or,
// for launch at login, to the user's autostart entry. Created once and reused.

#include <QWidget>
#include <map>

#include "vorlent/ProcessItem.h"
#include "vorlent/engine/Observable.h"

class QLabel;
class QPlainTextEdit;
class QToolButton;
class QCheckBox;
class QVBoxLayout;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

class Switch;
class PreferencesBanner;

class SettingsWindow : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsWindow(ScanEngine& engine, QWidget* parent = nullptr);

    // Shows and raises it, reading every value again.
    void present();
    // Re-reads the engine and the autostart entry into the controls (an editor being typed in
    // keeps its text).
    void reload();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QWidget* section(QVBoxLayout* column, const QString& title);
    QLabel* helpLabel(const QString& text, QWidget* parent);
    QWidget* stepperRow(QWidget* parent, QLabel*& label, QToolButton*& down, QToolButton*& up);
    QPlainTextEdit* editor(QWidget* parent, const char* name);

    ScanEngine& engine_;
    Subscription subscription_;
    // The editor whose text is being stored (see reload).
    QPlainTextEdit* storingFrom_ = nullptr;

    PreferencesBanner* banner_ = nullptr;
    Switch* launchAtLogin_ = nullptr;
    Switch* notifications_ = nullptr;
    QLabel* intervalLabel_ = nullptr;
    QToolButton* intervalDown_ = nullptr;
    QToolButton* intervalUp_ = nullptr;
    QLabel* thresholdLabel_ = nullptr;
    QToolButton* thresholdDown_ = nullptr;
    QToolButton* thresholdUp_ = nullptr;
    QPlainTextEdit* ignored_ = nullptr;
    QPlainTextEdit* rules_ = nullptr;
    QPlainTextEdit* protected_ = nullptr;
    std::map<ProcessKind, QCheckBox*> kinds_;
};

}  // namespace vorlent::app
