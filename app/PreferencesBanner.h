#pragma once
// The strip at the top of the settings window while the preferences file exists but cannot be
// read: where it is, why, that nothing changed here is saved, and a way out that keeps the
// user's bytes ("Reset to defaults" sets the file aside before writing the defaults).
// Hidden whenever the file can be read.

#include <QFrame>

class QLabel;
class QPushButton;

namespace vorlent {
class ScanEngine;
}

namespace vorlent::app {

class WrappingText;

class PreferencesBanner : public QFrame {
    Q_OBJECT
  public:
    explicit PreferencesBanner(ScanEngine& engine, QWidget* parent = nullptr);

    // Reads the file's state again: shows the banner with the reason, or hides it.
    void refresh();

    // The text shown for preferences at `path` that cannot be read for `reason`.
    static QString message(const QString& path, const QString& reason);

  Q_SIGNALS:
    // The old file was set aside and the defaults are in use and saved from now on.
    void wasReset();

  private:
    void reset();

    ScanEngine& engine_;
    WrappingText* text_ = nullptr;
    QLabel* failure_ = nullptr;
    QPushButton* resetButton_ = nullptr;
};

}  // namespace vorlent::app
