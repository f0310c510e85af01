// Placeholder until the in-process /proc reader lands: answers through the external tools.
#include "vorlent/ProcReader.h"

#include "vorlent/ProcessSource.h"

namespace vorlent::ProcReader {
using ProcessSource::Kind;
std::string listing() { return ProcessSource::listing(Kind::external); }
std::string processTable() { return ProcessSource::processTable(Kind::external); }
std::string cwds(const std::vector<Pid>& pids) { return ProcessSource::cwds(pids, Kind::external); }
std::string openFiles(Pid pid) { return ProcessSource::openFiles(pid, Kind::external); }
std::string listeners() { return ProcessSource::listeners(Kind::external); }
}  // namespace vorlent::ProcReader
