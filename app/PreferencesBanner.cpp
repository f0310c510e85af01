#include "PreferencesBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Style.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {

// Parser messages quote the bytes they stopped at, which may be anything: keep them on one
// line, free of controls and direction overrides, and short enough to read.
QString printable(const QString& text, qsizetype cap = 240) {
    QString out;
    for (QChar c : text) {
        const ushort u = c.unicode();
        const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
        out += (c.category() == QChar::Other_Control || bidi) ? QChar(0xFFFD) : c;
        if (out.size() >= cap) {
            out += QChar(0x2026);
            break;
        }
    }
    return out;
}

// A path has no spaces to wrap at; let it break after each slash so the fixed-width window
// shows all of it.
QString breakablePath(const QString& path) {
    QString out = printable(path, 1024);
    out.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
    return out;
}

}  // namespace

QString PreferencesBanner::message(const QString& path, const QString& reason) {
    const QString where = path.isEmpty() ? QString() : QStringLiteral(" at ") + breakablePath(path);
    return QStringLiteral(
               "Vorlent cannot read its preferences%1 (%2). Changes made here are not "
               "saved, and cleaning is off until the file is fixed or reset.")
        .arg(where, printable(reason));
}

PreferencesBanner::PreferencesBanner(ScanEngine& engine, QWidget* parent)
    : QFrame(parent), engine_(engine) {
    setObjectName(QStringLiteral("preferencesBanner"));
    const QColor tint = Style::orange(palette());
    setStyleSheet(QStringLiteral("#preferencesBanner { background: rgba(%1,%2,%3,0.14); "
                                 "border-bottom: 1px solid rgba(%1,%2,%3,0.5); }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue()));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 10, 16, 10);
    v->setSpacing(6);

    text_ = new QLabel(this);
    text_->setObjectName(QStringLiteral("preferencesBannerText"));
    // The path and the reason are outside input: never interpreted as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setFont(Style::small());
    v->addWidget(text_);

    failure_ = new QLabel(this);
    failure_->setObjectName(QStringLiteral("preferencesBannerFailure"));
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    failure_->setFont(Style::small());
    Style::setTextColor(failure_, Style::red(palette()));
    failure_->hide();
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

    refresh();
}

void PreferencesBanner::refresh() {
    const auto reason = engine_.preferencesUnreadableReason();
    if (!reason) {
        failure_->hide();
        hide();
        return;
    }
    text_->setText(message(QString::fromStdString(engine_.preferencesLocation()),
                           QString::fromStdString(*reason)));
    show();
}

void PreferencesBanner::reset() {
    if (!engine_.resetPreferencesToDefaults()) {
        failure_->setText(
            QStringLiteral("The file could not be set aside or the defaults could not be "
                           "written. Nothing was changed."));
        failure_->show();
        refresh();
        return;
    }
    failure_->hide();
    refresh();
    Q_EMIT wasReset();
}

}  // namespace vorlent::app
