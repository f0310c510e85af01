/*
 * Filters out the arguments that Qt's application object takes for itself, then runs the rest
 * through a QCommandLineParser and returns either launch options or a status to exit with.
 * missingDisplay looks through the same table of Qt options to see whether a platform was chosen.
 * The message hook works through one file-level pointer: FatalAsExit's constructor installs
 * fatalAsExit and stores the earlier handler there, fatalAsExit forwards to it, and the destructor
 * puts it back.
 */
#include "CommandLine.h"

#include <QCommandLineParser>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "vorlent/CLICommand.h"

namespace vorlent::app {
namespace {

// Qt's own options with a value, which QApplication reads and removes from the arguments.
bool isQtOptionWithValue(const QString& arg) {
    static const QStringList withValue = {
        QStringLiteral("-platform"),      QStringLiteral("-platformpluginpath"),
        QStringLiteral("-platformtheme"), QStringLiteral("-plugin"),
        QStringLiteral("-display"),       QStringLiteral("-style"),
        QStringLiteral("-stylesheet"),    QStringLiteral("-session"),
        QStringLiteral("-name"),          QStringLiteral("-title"),
        QStringLiteral("-geometry"),      QStringLiteral("-qwindowgeometry"),
        QStringLiteral("-qwindowtitle"),  QStringLiteral("-qwindowicon"),
        QStringLiteral("-qmljsdebugger")};
    // Qt accepts its options with one dash or two, so one is dropped before the lookup:
    // "--platform" becomes "-platform".
    QString bare = arg;
    if (bare.startsWith(QLatin1String("--"))) bare.remove(0, 1);
    return withValue.contains(bare);
}

// These stand alone, so the caller drops just the flag and not the argument after it.
bool isQtFlag(const QString& arg) {
    static const QStringList flags = {QStringLiteral("-reverse"), QStringLiteral("-widgetcount"),
                                      QStringLiteral("-nograb"), QStringLiteral("-dograb"),
                                      QStringLiteral("-sync")};
    QString bare = arg;
    if (bare.startsWith(QLatin1String("--"))) bare.remove(0, 1);
    return flags.contains(bare);
}

// The text is written by length, not used as a format, so a percent sign in it prints as it is.
void print(std::FILE* to, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), to);
}

// There is room for one handler, so guards must not overlap: a second one would store fatalAsExit
// here, and an ordinary message would then make it call itself without end.
QtMessageHandler previousHandler = nullptr;

void fatalAsExit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (previousHandler) previousHandler(type, context, message);
        return;
    }
    // Qt aborts the process once a handler returns from a fatal message, so this branch must not
    // return.
    print(stderr, QStringLiteral("vorlent-tray: cannot start: %1\n").arg(message.trimmed()));
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams, hence the fflush
    // before it.
    std::_Exit(1);
}

}  // namespace

std::variant<LaunchOptions, int> readCommandLine(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    // What QApplication takes for itself is no concern of ours.
    QStringList ours;
    // Index 0, the program name, is kept because the parser expects it first. For example,
    // "vorlent-tray -platform xcb --show" leaves "vorlent-tray --show".
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (i > 0 && isQtOptionWithValue(arguments[i])) {
            // Steps over the option's value as well; if the value is missing at the end, the loop
            // simply stops.
            ++i;
            continue;
        }
        if (i > 0 && isQtFlag(arguments[i])) continue;
        ours << arguments[i];
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Finds stray development processes and ends them safely."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version."));
    const QCommandLineOption show(QStringLiteral("show"), QStringLiteral("Open the popover."));
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("Open the settings window."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(show);
    parser.addOption(settings);
    parser.addPositionalArgument(QStringLiteral("url"),
                                 QStringLiteral("A vorlent:// URL to act on."),
                                 QStringLiteral("[url]"));
    // parse() only records errors, whereas process() would print and exit by itself. Help and
    // version are tested before the result, so "--help --bogus" still prints the help and returns
    // 0.
    const bool parsed = parser.parse(ours);
    if (parser.isSet(help)) {
        // This text is fixed, not generated from the parser, so an option added above must be
        // added here too.
        print(stdout, QStringLiteral("Usage: vorlent-tray [options] [url]\n"
                                     "Finds stray development processes and ends them safely.\n"
                                     "\n"
                                     "Options:\n"
                                     "  -h, --help  Show this help.\n"
                                     "  --version   Show the version.\n"
                                     "  --show      Open the popover.\n"
                                     "  --settings  Open the settings window.\n"
                                     "\n"
                                     "Arguments:\n"
                                     "  url         A vorlent:// URL to act on.\n"));
        return 0;
    }
    if (parser.isSet(version)) {
        print(stdout, QString::fromStdString(CLICommand::versionText()) + QLatin1Char('\n'));
        return 0;
    }
    if (!parsed) {
        print(stderr, QStringLiteral("vorlent-tray: %1\nTry 'vorlent-tray --help'.\n")
                          .arg(parser.errorText()));
        // Status 2 marks a usage mistake, apart from the 1 of fatalAsExit.
        return 2;
    }
    LaunchOptions options;
    // With both options given, --settings wins over --show.
    options.request = parser.isSet(settings) ? LaunchRequest::showSettings
                      : parser.isSet(show)   ? LaunchRequest::showPopover
                                             : LaunchRequest::none;
    options.positional = parser.positionalArguments();
    return options;
}

std::optional<QString> missingDisplay(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return std::nullopt;
    // The suffix test picks out "-platform" from the table: "-platformtheme" and
    // "-platformpluginpath" also start that way but do not choose a platform.
    for (int i = 1; i < argc; ++i)
        if (isQtOptionWithValue(QString::fromLocal8Bit(argv[i])) &&
            QString::fromLocal8Bit(argv[i]).endsWith(QLatin1String("platform")))
            return std::nullopt;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return std::nullopt;
    return QStringLiteral(
        "no display to show the tray on: neither DISPLAY nor WAYLAND_DISPLAY is set. Start "
        "vorlent-tray from a desktop session; the command `vorlent` works without one.");
}

FatalAsExit::FatalAsExit() {
    previousHandler = qInstallMessageHandler(fatalAsExit);
}

FatalAsExit::~FatalAsExit() {
    qInstallMessageHandler(previousHandler);
}

}  // namespace vorlent::app
