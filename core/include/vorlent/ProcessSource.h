#pragma once
// The five reads the system makes about processes, each producing the exact text that its
// parser reads. The default source on Linux is the built-in /proc reader;
// VORLENT_PROCESS_SOURCE=external selects /bin/ps and lsof instead.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent::ProcessSource {

enum class Kind { builtIn, external };

// Read from VORLENT_PROCESS_SOURCE on every call ("external" selects the tools).
Kind current();

// `ps -axww -o pid=,ppid=,etime=,tty=,pcpu=,rss=,args=`
std::string listing(Kind kind = current());
// `ps -axo pid=,ppid=,comm=`
std::string processTable(Kind kind = current());
// `lsof -a -p P1,P2 -d cwd -Fpn`
std::string cwds(const std::vector<Pid>& pids, Kind kind = current());
// `lsof -p PID -Fftn`
std::string openFiles(Pid pid, Kind kind = current());
// `lsof -nPi -sTCP:LISTEN`
std::string listeners(Kind kind = current());

// Fixed tool locations, never the search path.
inline constexpr const char* psPath = "/bin/ps";
// /usr/bin/lsof (Debian), then /usr/sbin/lsof; absent when neither exists.
std::optional<std::string> lsofPath();

}  // namespace vorlent::ProcessSource
