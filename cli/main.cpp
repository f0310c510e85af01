// `vorlent`: parse, read the app's settings, scan and dispatch.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "vorlent/CLICore.h"
#include "vorlent/ProcNamespace.h"
#include "vorlent/Text.h"

namespace {

using namespace vorlent;

constexpr int exitUsage = 2;
// Narrower than this and a shortened command says nothing; let the terminal wrap instead.
constexpr int minimumCommandWidth = 16;

int terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// On a terminal the COMMAND column takes what the other six columns leave of the width;
// elsewhere (pipes, files) commands are printed whole.
int commandMaxFor(const cli::ScanResult& scan, bool safeOnly) {
    if (!::isatty(STDOUT_FILENO)) return 0;
    std::vector<ProcessItem> shown;
    for (const auto& item : scan.items) {
        if (!safeOnly || item.bucket() == Bucket::safe) shown.push_back(item);
    }
    std::string table = CLICore::listTable(shown, scan.cwds, scan.protectedPIDs, 0);
    std::string header = table.substr(0, table.find('\n'));
    // The header ends with "COMMAND"; everything before it is the width of the other columns.
    int used = static_cast<int>(Text::characterCount(header)) - 7;
    return std::max(terminalColumns() - used, minimumCommandWidth);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = CLICore::parse(args);
    if (auto* error = std::get_if<CLICore::ParseError>(&parsed)) {
        std::cerr << "vorlent: " << CLICore::message(*error) << '\n' << CLICore::usage << '\n';
        return exitUsage;
    }
    const auto& command = std::get<CLICore::Command>(parsed);
    using Kind = CLICore::Command::Kind;
    if (command.kind == Kind::help) {
        std::cout << CLICore::usage << '\n';
        return 0;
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
    bool ends = command.kind == Kind::clean || command.kind == Kind::kill;
    // A clean or kill fails its scan on such a /proc (below); a list shows it, but says so.
    if (auto foreign = ProcNamespace::foreignProcReason(); foreign && !ends)
        std::cerr << "vorlent: warning: " << Text::terminalSafe(*foreign)
                  << ". The PIDs below are not this namespace's.\n";
    // One run, one reader: nothing it remembers outlives the command.
    auto reader = std::make_shared<ProcReader::Reader>();
    const DockerService::Client docker;
    auto result = cli::scan(reader, ScanRun::readSettings(preferences), ends, docker);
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
            status = cli::runList(result, command.safeOnly, commandMaxFor(result, command.safeOnly),
                                  std::cout);
            break;
        case Kind::clean:
            status = cli::runClean(result, reader->latestListing(), docker, std::cout, std::cerr);
            break;
        case Kind::kill:
            status = cli::runKill(result, reader->latestListing(), docker, command.pid, std::cout,
                                  std::cerr);
            break;
        case Kind::help:
            break;
    }
    std::cout.flush();
    return std::cout.good() ? status : 1;
}
