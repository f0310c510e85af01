// The preferences decoder from arbitrary bytes, deep nesting included: never throws, never
// overflows the stack, and either yields an object or says why not.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorlent/PreferencesFile.h"
#include "vorlent/SafeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The first byte, when present, also picks a nesting depth to wrap the rest in, so that
    // the fuzzer reaches depths far past the cap without having to type every bracket.
    std::string input(bytes);
    if (!bytes.empty() && (data[0] & 0x80)) {
        std::size_t depth = static_cast<std::size_t>(data[0] & 0x7f) * 1000;
        input = "{\"k\": " + std::string(depth, '[') + std::string(bytes.substr(1)) +
                std::string(depth, ']') + "}";
    }
    auto contents = vorlent::PreferencesFile::decode(input);
    if (contents.unreadable) {
        if (contents.unreadable->empty() || !contents.object.empty()) __builtin_trap();
    } else if (!contents.object.is_object()) {
        __builtin_trap();
    }
    if (!vorlent::SafeFile::depthProblem(input) != !vorlent::SafeFile::depthProblem(input, 64))
        __builtin_trap();
    return 0;
}
