// `vorlent`: parse, read the app's settings, scan and dispatch.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "vorlent/CLICommand.h"
#include "vorlent/Parsing.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/ProcessSource.h"
#include "vorlent/Text.h"

namespace {

using namespace vorlent;

constexpr int exitUsage = 2;

// The width the table must fit: COLUMNS when it is set, else the terminal's own; none when
// stdout is no terminal (pipes and files get rows whole) or --full asks for whole rows.
int tableWidth(const CLICommand::Output& output) {
    if (output.full || output.json || !::isatty(STDOUT_FILENO)) return 0;
    if (const char* columns = std::getenv("COLUMNS")) {
        auto value = Parsing::unsignedDecimal<unsigned>(columns);
        if (value && *value > 0 && *value <= 10000) return static_cast<int>(*value);
    }
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = CLICommand::parse(args);
    if (auto* error = std::get_if<CLICommand::ParseError>(&parsed)) {
        std::cerr << "vorlent: " << CLICommand::message(*error) << '\n'
                  << CLICommand::usage << '\n';
        return exitUsage;
    }
    const auto& command = std::get<CLICommand::Command>(parsed);
    using Kind = CLICommand::Command::Kind;
    if (command.kind == Kind::help) {
        std::cout << (command.helpFor ? CLICommand::commandHelp(*command.helpFor)
                                      : CLICommand::usage)
                  << '\n';
        return 0;
    }
    if (command.kind == Kind::version) {
        std::cout << CLICommand::versionText() << '\n';
        return 0;
    }

    // One source of process readings for the whole run, picked before anything reads.
    auto source = processSourceFromEnvironment();
    if (source.failed()) {
        std::cerr << "vorlent: " << source.error << '\n';
        return exitUsage;
    }

    const auto preferences = PreferencesFile::standard();
    if (auto unreadable = preferences.unreadableReason()) {
        const std::string what = "the preferences at " + preferences.path().string() +
                                 " cannot be read (" + *unreadable + ")";
        // Without them the protected projects are unknown: a sweep could end what they guard.
        if (command.kind == Kind::clean) {
            std::cerr << "vorlent: not cleaning: " << Text::terminalSafe(what)
                      << ", so the protected projects are unknown. Nothing was signalled.\n";
            return 1;
        }
        std::cerr << "vorlent: warning: " << Text::terminalSafe(what)
                  << "; using the default settings\n";
    }
    const bool ends =
        (command.kind == Kind::clean && !command.dryRun) || command.kind == Kind::kill;
    // A clean or kill fails its scan on such a /proc (below); a list shows it, but says so.
    if (auto foreign = ProcNamespace::foreignProcReason(); foreign && !ends)
        std::cerr << "vorlent: warning: " << Text::terminalSafe(*foreign)
                  << ". The PIDs below are not this namespace's.\n";
    // A dry run shows what the clean would end, so it scans as the clean does.
    const bool resolveOwners = ends || command.kind == Kind::clean;
    // Nothing the source remembers outlives the command.
    const DockerService::Client docker;
    const auto settings = ScanRun::readSettings(preferences);
    // A kill of PIDs reads the processes around them; anything it cannot vouch for reads all.
    std::optional<ScanRun::Narrow> narrow;
    if (command.kind == Kind::kill)
        narrow = cli::scanAround(source.value, settings, docker, command.targets);
    auto result = narrow ? std::move(narrow->result)
                         : cli::scan(source.value, settings, resolveOwners, docker);
    // An unread listing is not a clean machine: no table, and nothing is signalled.
    if (result.failure) {
        std::cerr << "vorlent: the scan failed: " << Text::terminalSafe(*result.failure) << '.'
                  << (ends ? " Nothing was signalled." : "") << '\n';
        return 1;
    }
    if (result.dockerUnanswered)
        std::cerr << "vorlent: warning: Docker did not answer which processes its containers "
                     "own; no container is stopped through it this time\n";
    int status = 0;
    switch (command.kind) {
        case Kind::list:
            status = cli::runList(result, command.safeOnly, command.output,
                                  tableWidth(command.output), std::cout);
            break;
        case Kind::clean:
            if (command.dryRun) {
                cli::printRows(result, cli::cleanTargets(result), command.output,
                               tableWidth(command.output), std::cout);
                break;
            }
            status =
                cli::runClean(result, source.value->recentListing(), docker, std::cout, std::cerr);
            break;
        case Kind::kill:
            status = cli::runKill(result, narrow ? narrow->listing : source.value->recentListing(),
                                  docker, command.targets, std::cout, std::cerr);
            break;
        case Kind::help:
        case Kind::version:
            break;
    }
    std::cout.flush();
    std::cerr.flush();
    // What the run holds (thousands of records, the listing's snapshot and its folder handles)
    // goes with the process: freeing it piece by piece would cost a large listing as much as
    // printing it. Nothing is left to write: the clean log is written and synced by now.
    std::_Exit(std::cout.good() ? status : 1);
}
