#pragma once
// Programs that host other people's work: a terminal, a multiplexer session, a remote or
// privileged shell, and the desktop session itself (the service managers, the display
// managers, the session manager, the shell and compositor, the session bus, the X server).
// Their own command line often still names what they were started with (`tmux new -d pytest`,
// `xterm -e npm run dev`), and they are orphaned and quiet once detached, so they look exactly
// like a stray of that kind. Ending one ends every session it holds, so such a process is
// never a candidate, and a process-tree kill never descends into one; the processes inside
// are judged on their own.

#include <string_view>
#include <vector>

namespace vorlent::SessionHosts {

// The program of a process: the base name of its executable path (/proc/PID/exe), or of
// argv[0] when the executable cannot be read. Accepts either form; a login shell's leading
// "-" ("-bash") is dropped.
std::string_view programName(std::string_view executableOrArgv0);

// True when `name` (a base name, as programName gives) is in the session-host table. Every
// systemd program counts ("systemd", "systemd-nspawn", ...).
bool isHostName(std::string_view name);

// The script or module an interpreter runs, as argv gives it: `python3 /usr/bin/terminator`
// and `python3 -m terminator` give "terminator", `perl -w /usr/bin/x` gives "x". Empty when
// argv[0] names no interpreter, or it runs a command string (`sh -c …`, `node -e …`).
std::string_view scriptName(const std::vector<std::string_view>& argv);

// True when the process is a session host: its program (programName of its executable; may be
// empty when that is unknown), its argv[0] (a retitled server's "sshd:" included), or the
// script that either of them runs as an interpreter is in the table.
bool isSessionHost(std::string_view program, const std::vector<std::string_view>& argv);
// The name by which it is one (its program, argv[0] or script, pointing into the arguments);
// empty when it is none.
std::string_view hostName(std::string_view program, const std::vector<std::string_view>& argv);

}  // namespace vorlent::SessionHosts
