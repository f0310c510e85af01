// Any command line bytes and command name: the text the reader makes of them is valid UTF-8
// on one line, and an empty command line shows the name in brackets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlent/ProcReader.h"
#include "vorlent/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte splits the rest into the command line and the name.
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
    const std::string_view cmdline = rest.substr(cut), comm = rest.substr(0, cut);
    for (bool zombie : {false, true}) {
        const std::string text = vorlent::ProcReader::argsText(cmdline, comm, zombie);
        if (!vorlent::Text::isValidUtf8(text)) std::abort();
        if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
            std::abort();
        if (cmdline.find_first_not_of('\0') == std::string_view::npos && !text.starts_with('['))
            std::abort();
    }
    return 0;
}
