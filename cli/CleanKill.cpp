// Placeholder for `clean` and `kill` until the kill core lands.
#include <ostream>

#include "Commands.h"

namespace vorlent::cli {
int runClean(const ScanResult&, std::ostream&, std::ostream& err) {
    err << "vorlent: clean is not available yet\n";
    return 1;
}
int runKill(const ScanResult&, Pid, std::ostream&, std::ostream& err) {
    err << "vorlent: kill is not available yet\n";
    return 1;
}
}  // namespace vorlent::cli
