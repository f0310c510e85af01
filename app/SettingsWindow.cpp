/*
 * Builds a fixed-size settings window whose controls write straight into the engine's settings and
 * are then refilled from them. A user action calls a setter; when the engine reports a change to a
 * settings field, the subscription calls reload, which reads every value back into the controls.
 * Blocked signals, handlers on clicked and the storingFrom_ marker keep that loop from storing a
 * value again or rewriting text under the caret. Launch at login lives in Autostart instead, so it
 * is read again on each reload.
 */
#include "SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Autostart.h"
#include "PreferencesBanner.h"
#include "SettingsBindings.h"
#include "Style.h"
#include "Theme.h"
#include "Widgets.h"
#include "vorlent/engine/ScanEngine.h"

namespace vorlent::app {

namespace {
using namespace SettingsBindings;

// The help texts pass through helpTextHtml, where a pair of backquotes marks code and angle
// brackets are shown as typed. They hold characters beyond ASCII, so they are read with fromUtf8.
const char* helpNotifications =
    "Shows a system notification when a background scan detects processes not seen in the previous "
    "scan.";
const char* helpIgnored =
    "One command substring per line — matching processes are hidden. Append ` @ <path>` to scope a "
    "rule "
    "to one project tree (e.g. `node @ ~/code/tarnel`).";
const char* helpRules =
    "One rule per line as `substring = label` — matching processes surface under the label in "
    "Needs "
    "Review (never auto-killable).";
const char* helpProtected =
    "One project path per line — processes whose working directory is under that tree are kept out "
    "of "
    "“Clean all” (still listed and individually killable). Add or remove with the 🔒 button on a "
    "Safe row.";
const char* helpKinds =
    "Unchecked kinds are skipped during scans — like Ignored processes, but by category.";

// Replaces an editor's text without moving the view more than needed and without counting as
// a user edit.
void setEditorText(QPlainTextEdit* editor, const QString& text) {
    // Setting even the same text would reset the caret, the scroll position and the undo history.
    if (editor->toPlainText() == text) return;
    // Without this, textChanged would fire and store the text that was just loaded from the
    // settings.
    const QSignalBlocker block(editor);
    editor->setPlainText(text);
}

}  // namespace

SettingsWindow::SettingsWindow(ScanEngine& engine, QWidget* parent)
    : QWidget(parent, Qt::Window), engine_(engine) {
    setWindowTitle(QStringLiteral("Vorlent Settings"));
    // Fixed size: title, minimise and close, and no maximise button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(360, 620);
    setObjectName(QStringLiteral("settingsWindow"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Style::slimScrollBar(scroll);
    outer->addWidget(scroll);
    // Above the scrolling page, so it stays in view whatever the user scrolls to.
    banner_ = new PreferencesBanner(engine_, this);
    // The scroll area is already in the layout, so index 0 is needed to put the banner on top.
    outer->insertWidget(0, banner_);
    connect(banner_, &PreferencesBanner::wasReset, this, [this] {
        // Show the defaults everywhere, the editor last typed in included.
        if (QWidget* focused = QApplication::focusWidget(); focused && isAncestorOf(focused))
            focused->clearFocus();
        reload();
    });
    auto* page = new QWidget;
    // The page is as wide as the area left of the scroll bar, so no card runs under it.
    page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 14, 16, 16);
    column->setSpacing(6);
    scroll->setWidget(page);

    QLabel* title = Style::label(QStringLiteral("Vorlent"), Style::headline(),
                                 palette().color(QPalette::WindowText), page);
    // The colour is looked up inside the callback, so each run uses the palette of that moment and
    // not the one the window was built with.
    followPalette(title, [title] {
        Style::setTextColor(title, QApplication::palette().color(QPalette::WindowText));
    });
    column->addWidget(title);

    // 1. Startup
    {
        QWidget* card = section(column, QStringLiteral("Startup"));
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(QStringLiteral("Launch at login"), card);
        row->addWidget(label, 1);
        launchAtLogin_ = new Switch(card);
        launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
        launchAtLogin_->setAccessibleName(label->text());
        label->setBuddy(launchAtLogin_);
        row->addWidget(launchAtLogin_);
        // The cast relies on section giving every card a QVBoxLayout; the other cards here do the
        // same. Another layout type there would break these casts without a compile error.
        static_cast<QVBoxLayout*>(card->layout())->addLayout(row);
        // clicked is emitted for user actions and not by setChecked, so refilling the switch in
        // reload does not write the autostart entry. The other switch and the kind boxes use
        // clicked for the same reason.
        connect(launchAtLogin_, &QAbstractButton::clicked, this, [this](bool on) {
            Autostart::setEnabled(on);
            // Whatever happened, show the real registration.
            const QSignalBlocker block(launchAtLogin_);
            launchAtLogin_->setChecked(Autostart::isEnabled());
        });
    }
    // 2. Notifications
    {
        QWidget* card = section(column, QStringLiteral("Notifications"));
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(QStringLiteral("Alert on new strays"), card);
        row->addWidget(label, 1);
        notifications_ = new Switch(card);
        notifications_->setObjectName(QStringLiteral("notifications"));
        notifications_->setAccessibleName(label->text());
        row->addWidget(notifications_);
        auto* v = static_cast<QVBoxLayout*>(card->layout());
        v->addLayout(row);
        v->addWidget(helpLabel(QString::fromUtf8(helpNotifications), card));
        connect(notifications_, &QAbstractButton::clicked, this,
                [this](bool on) { engine_.settings().setNotificationsEnabled(on); });
    }
    // 3. Auto-scan
    {
        QWidget* card = section(column, QStringLiteral("Auto-scan"));
        auto* v = static_cast<QVBoxLayout*>(card->layout());
        // stepperRow fills the three pointers passed by reference, so they can be named and
        // connected only after this call.
        v->addWidget(stepperRow(card, intervalLabel_, intervalDown_, intervalUp_));
        v->addWidget(stepperRow(card, thresholdLabel_, thresholdDown_, thresholdUp_));
        intervalLabel_->setObjectName(QStringLiteral("intervalLabel"));
        intervalUp_->setObjectName(QStringLiteral("intervalUp"));
        intervalDown_->setObjectName(QStringLiteral("intervalDown"));
        thresholdLabel_->setObjectName(QStringLiteral("thresholdLabel"));
        thresholdUp_->setObjectName(QStringLiteral("thresholdUp"));
        thresholdDown_->setObjectName(QStringLiteral("thresholdDown"));
        // Steps from the stored seconds, not from the label, which shows truncated minutes. A
        // stored 150 s reads 2 min, and one press up stores 210 s, shown as 3 min. The label
        // itself changes only through reload.
        auto stepInterval = [this](int d) {
            engine_.settings().setScanInterval(
                stepped(intervalStepper, engine_.settings().scanInterval(), d));
        };
        auto stepThreshold = [this](int d) {
            engine_.settings().setElapsedThreshold(
                stepped(thresholdStepper, engine_.settings().elapsedThreshold(), d));
        };
        // Captured by value, because the step lambdas are locals of this block and the connections
        // outlive it.
        connect(intervalUp_, &QToolButton::clicked, this, [=] { stepInterval(1); });
        connect(intervalDown_, &QToolButton::clicked, this, [=] { stepInterval(-1); });
        connect(thresholdUp_, &QToolButton::clicked, this, [=] { stepThreshold(1); });
        connect(thresholdDown_, &QToolButton::clicked, this, [=] { stepThreshold(-1); });
    }
    // 4-6. Editors
    {
        QWidget* card = section(column, QStringLiteral("Ignored processes"));
        ignored_ = editor(card, "ignoredNames");
        card->layout()->addWidget(ignored_);
        card->layout()->addWidget(helpLabel(QString::fromUtf8(helpIgnored), card));
        // Runs on every change of the text, so each keystroke stores the whole list. Outer blanks
        // and empty lines are left out of what is stored but stay visible in the editor while the
        // user types.
        connect(ignored_, &QPlainTextEdit::textChanged, this, [this] {
            // The setter can lead back into reload before it returns. The marker tells reload to
            // leave this editor alone even if it has no focus, and the rollback restores the old
            // value however the block is left.
            const QScopedValueRollback storing(storingFrom_, ignored_);
            engine_.settings().setIgnoredNames(nonEmptyLines(ignored_->toPlainText()));
        });
    }
    {
        QWidget* card = section(column, QStringLiteral("Custom rules"));
        rules_ = editor(card, "customRules");
        card->layout()->addWidget(rules_);
        card->layout()->addWidget(helpLabel(QString::fromUtf8(helpRules), card));
        // A half-typed rule that CustomRule::parse rejects is left out of the stored list but
        // stays in the editor. It disappears from view once focus leaves, when reload shows the
        // stored rules.
        connect(rules_, &QPlainTextEdit::textChanged, this, [this] {
            const QScopedValueRollback storing(storingFrom_, rules_);
            engine_.settings().setCustomRules(customRulesFromText(rules_->toPlainText()));
        });
    }
    {
        QWidget* card = section(column, QStringLiteral("Protected projects"));
        protected_ = editor(card, "protectedProjects");
        card->layout()->addWidget(protected_);
        card->layout()->addWidget(helpLabel(QString::fromUtf8(helpProtected), card));
        // Lines are stored as typed apart from outer spaces and tabs; nothing in this handler
        // checks that a path exists.
        connect(protected_, &QPlainTextEdit::textChanged, this, [this] {
            const QScopedValueRollback storing(storingFrom_, protected_);
            engine_.settings().setProtectedProjects(nonEmptyLines(protected_->toPlainText()));
        });
    }
    // 7. Scanned kinds
    {
        QWidget* card = section(column, QStringLiteral("Scanned kinds"));
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(4);
        int index = 0;
        for (ProcessKind kind : ProcessKinds::allCases()) {
            // This kind gets no box and no entry in kinds_, so it cannot be switched off from this
            // card.
            if (kind == ProcessKind::custom) continue;
            // The size is passed along with the pointer, so the label needs no terminating null.
            auto* box = new QCheckBox(
                QString::fromUtf8(ProcessKinds::label(kind).data(),
                                  static_cast<qsizetype>(ProcessKinds::label(kind).size())),
                card);
            box->setObjectName(
                QStringLiteral("kind-") +
                QString::fromLatin1(ProcessKinds::rawValue(kind).data(),
                                    static_cast<qsizetype>(ProcessKinds::rawValue(kind).size())));
            connect(box, &QCheckBox::clicked, this, [this, kind](bool on) {
                // Takes the whole stored set and changes one kind in it, so entries for the other
                // kinds survive, even for a kind that has no box.
                auto kinds = engine_.settings().disabledKinds();
                // A ticked box means the kind is scanned, while the setting lists the kinds to
                // skip, so ticking removes an entry.
                if (on)
                    kinds.erase(kind);
                else
                    kinds.insert(kind);
                engine_.settings().setDisabledKinds(std::move(kinds));
            });
            kinds_[kind] = box;
            // Fills two columns row by row: index 3 lands in row 1, column 1. Only boxes that were
            // made are counted, so the skipped kind leaves no gap.
            grid->addWidget(box, index / 2, index % 2);
            ++index;
        }
        auto* v = static_cast<QVBoxLayout*>(card->layout());
        v->addLayout(grid);
        v->addWidget(helpLabel(QString::fromUtf8(helpKinds), card));
    }
    column->addStretch(1);
    // The editors scroll with the same thin bar as the page.
    for (auto* editor : page->findChildren<QPlainTextEdit*>()) Style::slimScrollBar(editor);

    // Subscribed only now that all controls exist, because reload uses every one of them without a
    // null check.
    subscription_ = engine_.subscribe([this](const ScanEngine::Changes& changes) {
        // Scan results do not show here.
        if (changes.containsAny(ScanEngine::settingsFields())) reload();
    });
    // The controls have held no stored values until here; this first fill also sets the step
    // labels and enables or disables their buttons.
    reload();
}

// Adds a heading and an empty card to the column and returns the card for the caller to fill. The
// column is the page's layout, so adding the widgets moves them under the page, which is why the
// constructor can later find the editors by searching the page.
QWidget* SettingsWindow::section(QVBoxLayout* column, const QString& title) {
    QFont f = Style::small();
    f.setBold(true);
    QLabel* header = Style::label(title, f, Style::secondary(palette()), this);
    header->setContentsMargins(4, 10, 0, 2);
    column->addWidget(header);
    auto* card = new QFrame(this);
    // The style sheet below selects by this name, so the border and background apply to the card
    // and not to the labels and controls inside it.
    card->setObjectName(QStringLiteral("card"));
    followPalette(card, [header, card] {
        const QPalette now = QApplication::palette();
        Style::setTextColor(header, Style::secondary(now));
        QColor border = now.color(QPalette::WindowText);
        // The style sheet takes the alpha as a number out of 255, so 0.12 becomes about 31: a
        // faint line drawn from the text colour, which suits light and dark palettes alike.
        border.setAlphaF(0.12);
        card->setStyleSheet(
            QStringLiteral("#card { background: %1; border: 1px solid rgba(%2,%3,%4,%5); "
                           "border-radius: 8px; }")
                .arg(now.color(QPalette::Base).name())
                .arg(border.red())
                .arg(border.green())
                .arg(border.blue())
                .arg(border.alpha()));
    });
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 10, 12, 10);
    v->setSpacing(8);
    column->addWidget(card);
    return card;
}

QLabel* SettingsWindow::helpLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set explicitly because the text is always escaped HTML. Left to guess, Qt could take a text
    // without tags for plain and show its entities raw.
    label->setTextFormat(Qt::RichText);
    label->setText(helpTextHtml(text));
    label->setWordWrap(true);
    label->setFont(Style::small());
    followPalette(
        label, [label] { Style::setTextColor(label, Style::secondary(QApplication::palette())); });
    return label;
}

// Hands back the label and both buttons through the reference parameters, and the row as the
// result. The label stays empty and the buttons unconnected; the caller connects them and reload
// sets the text.
QWidget* SettingsWindow::stepperRow(QWidget* parent, QLabel*& label, QToolButton*& down,
                                    QToolButton*& up) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    label = new QLabel(row);
    h->addWidget(label, 1);
    auto make = [row](const QString& text, const QString& name) {
        auto* b = new QToolButton(row);
        b->setText(text);
        // The signs alone say little to a screen reader, so each button gets a word as its
        // accessible name.
        b->setAccessibleName(name);
        b->setFixedSize(28, 24);
        return b;
    };
    down = make(QStringLiteral("−"), QStringLiteral("Decrease"));
    up = make(QStringLiteral("+"), QStringLiteral("Increase"));
    h->setSpacing(2);
    h->addWidget(down);
    h->addWidget(up);
    return row;
}

QPlainTextEdit* SettingsWindow::editor(QWidget* parent, const char* name) {
    auto* e = new QPlainTextEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setFont(Style::monospaced(QApplication::font()));
    e->setMinimumHeight(80);
    // Fixes both minimum and maximum height, so this value is the one that counts, not the minimum
    // set before it.
    e->setFixedHeight(84);
    // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the
    // editor.
    e->setTabChangesFocus(true);
    // One line is one entry; wrapping a long path would make it look like two.
    e->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A border of its own: the style's frame all but vanishes on some dark palettes.
    followPalette(e, [e] {
        const QPalette now = QApplication::palette();
        e->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; "
                                        "border-radius: 4px; }"
                                        "QPlainTextEdit:focus { border-color: %3; }")
                             .arg(now.color(QPalette::Base).name(), Style::fieldBorder(now).name(),
                                  now.color(QPalette::Highlight).name()));
    });
    // When the user leaves the editor, show what was stored (blank and rejected lines go).
    connect(qApp, &QApplication::focusChanged, e, [this, e](QWidget* old, QWidget*) {
        // Focus has already moved when this runs, so reload is free to rewrite the text: node, an
        // empty line and an indented vite come back as node and vite on two lines.
        if (old == e) reload();
    });
    return e;
}

// Copies from the settings to the controls and must not write the other way, since it also runs in
// answer to settings changes. It can be called at any time after construction.
void SettingsWindow::reload() {
    banner_->refresh();
    {
        const QSignalBlocker a(launchAtLogin_), b(notifications_);
        launchAtLogin_->setChecked(Autostart::isEnabled());
        notifications_->setChecked(engine_.settings().notificationsEnabled());
    }
    intervalLabel_->setText(stepperLabel(intervalStepper, engine_.settings().scanInterval()));
    // A button goes dead at its end of the range: at 3600 s only the down button works, at 60 s
    // only the up button.
    intervalDown_->setEnabled(engine_.settings().scanInterval() > intervalStepper.minimum);
    intervalUp_->setEnabled(engine_.settings().scanInterval() < intervalStepper.maximum);
    thresholdLabel_->setText(stepperLabel(thresholdStepper, engine_.settings().elapsedThreshold()));
    thresholdDown_->setEnabled(engine_.settings().elapsedThreshold() > thresholdStepper.minimum);
    thresholdUp_->setEnabled(engine_.settings().elapsedThreshold() < thresholdStepper.maximum);

    // While the user types, the stored list drops blank lines; rewriting the editor then would
    // swallow the line break just typed. The editor being typed in (or whose edit is being
    // stored right now, from inside its own change signal) keeps its text until focus leaves
    // it.
    auto refresh = [this](QPlainTextEdit* editor, const QString& text) {
        if (!editor->hasFocus() && editor != storingFrom_) setEditorText(editor, text);
    };
    refresh(ignored_, joinLines(engine_.settings().ignoredNames()));
    // Rules come back in the form CustomRule::serialize gives them, which may differ from what the
    // user typed.
    refresh(rules_, customRulesText(engine_.settings().customRules()));
    refresh(protected_, joinLines(engine_.settings().protectedProjects()));
    for (auto& [kind, box] : kinds_) {
        const QSignalBlocker block(box);
        box->setChecked(engine_.settings().disabledKinds().count(kind) == 0);
    }
}

void SettingsWindow::present() {
    // Needed although showEvent reloads too: showing a window that is already visible sends no
    // show event.
    reload();
    // A minimised window still counts as visible, so show alone would not bring it back.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    // raise only changes the stacking order; this asks for the keyboard focus as well.
    activateWindow();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    reload();  // the autostart entry may have changed behind our back
    QWidget::showEvent(event);
}

}  // namespace vorlent::app
