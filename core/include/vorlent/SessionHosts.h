#pragma once
// Programs that host other people's work: a terminal, a multiplexer session, a remote or
// privileged shell. Their own command line often still names what they were started with
// (`tmux new -d pytest`, `xterm -e npm run dev`), and they are orphaned and quiet once
// detached, so they look exactly like a stray of that kind. Ending one ends every session it
// holds, so such a process is never a candidate, and a process-tree kill never descends into
// one; the processes inside are judged on their own.

#include <string_view>

namespace vorlent::SessionHosts {

// The program of a process: the base name of its executable path (/proc/PID/exe), or of
// argv[0] when the executable cannot be read. Accepts either form; a login shell's leading
// "-" ("-bash") is dropped.
std::string_view programName(std::string_view executableOrArgv0);

// True when `program` (a base name, as programName gives) is in the session-host table.
bool isSessionHost(std::string_view program);

}  // namespace vorlent::SessionHosts
