/*
 * Warns about a preferences file that cannot be read and offers a reset. The engine's settings
 * hold the state: refresh() asks them for a reason and shows or hides the strip accordingly. The
 * button leads to reset(), which has the settings do the work and then calls refresh(), so the
 * strip follows the file's state and not the click.
 */
#include "PreferencesBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Style.h"
#include "Theme.h"
#include "Widgets.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

QString PreferencesBanner::message(const QString& path, const QString& reason) {
    return QString::fromStdString(
        EngineTexts::unreadablePreferencesMessage(path.toStdString(), reason.toStdString()));
}

PreferencesBanner::PreferencesBanner(ScanEngine& engine, QWidget* parent)
    : QFrame(parent), engine_(engine) {
    // The style sheet below selects by this name, which keeps the tint and border off the child
    // widgets; change both together.
    setObjectName(QStringLiteral("preferencesBanner"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 10, 16, 10);
    v->setSpacing(6);

    // Plain text, never markup; it wraps inside the path, and a copied path is the real one.
    text_ = new WrappingText(QString(), this);
    text_->setObjectName(QStringLiteral("preferencesBannerText"));
    text_->setFont(Style::small());
    v->addWidget(text_);

    failure_ = new QLabel(this);
    failure_->setObjectName(QStringLiteral("preferencesBannerFailure"));
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    failure_->setFont(Style::small());
    failure_->hide();
    // The tint and the failure's red follow a change of the colour scheme while the app runs.
    followPalette(this, [this] {
        const QColor tint = Style::orange(palette());
        // Each arg() fills both places of its number: the red value replaces %1 in the background
        // and in the border.
        setStyleSheet(QStringLiteral("#preferencesBanner { background: rgba(%1,%2,%3,0.14); "
                                     "border-bottom: 1px solid rgba(%1,%2,%3,0.5); }")
                          .arg(tint.red())
                          .arg(tint.green())
                          .arg(tint.blue()));
        Style::setTextColor(failure_, Style::red(palette()));
    });
    v->addWidget(failure_);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    resetButton_ = new QPushButton(QStringLiteral("Reset to defaults"), this);
    resetButton_->setObjectName(QStringLiteral("resetPreferences"));
    resetButton_->setToolTip(
        QStringLiteral("Keeps the current file beside it as preferences.json.unreadable-<time> "
                       "and starts again with every setting at its default."));
    row->addWidget(resetButton_);
    v->addLayout(row);
    connect(resetButton_, &QPushButton::clicked, this, &PreferencesBanner::reset);

    // The text is still empty here; this fills it or hides the strip.
    refresh();
}

void PreferencesBanner::refresh() {
    const auto reason = engine_.settings().preferencesUnreadableReason();
    if (!reason) {
        // Clears an old failure, so it does not reappear if the file becomes unreadable again
        // later.
        failure_->hide();
        hide();
        return;
    }
    text_->setPlainText(message(QString::fromStdString(engine_.settings().preferencesLocation()),
                                QString::fromStdString(*reason)));
    show();
}

void PreferencesBanner::reset() {
    if (!engine_.settings().resetPreferencesToDefaults()) {
        failure_->setText(
            QStringLiteral("The file could not be set aside or the defaults could not be "
                           "written. Nothing was changed."));
        failure_->show();
        // Leaves the failure visible while the file is still unreadable, but hides it with the
        // strip if the file has become readable meanwhile.
        refresh();
        return;
    }
    failure_->hide();
    refresh();
    // Emitted last, so directly connected slots find the strip already up to date.
    Q_EMIT wasReset();
}

}  // namespace vorlent::app
