#pragma once
// Built-in /proc reader: answers the process reads in-process, in the exact text shapes of
// `ps` and `lsof` that the parsers read (see ProcessSource.h). Linux only.

#include <string>
#include <vector>

#include "vorlent/ProcessItem.h"

namespace vorlent::ProcReader {

// ps -axww -o pid=,ppid=,etime=,tty=,pcpu=,rss=,args=  (pcpu: recent use, see ProcReader.cpp)
std::string listing();
// ps -axo pid=,ppid=,comm=
std::string processTable();
// lsof -a -p PIDS -d cwd -Fpn
std::string cwds(const std::vector<Pid>& pids);
// lsof -p PID -Fftn
std::string openFiles(Pid pid);
// lsof -nPi -sTCP:LISTEN
std::string listeners();

}  // namespace vorlent::ProcReader
