#pragma once
// The commands other programs send through vorlent:// URLs.

#include <optional>
#include <string_view>

namespace vorlent::URLScheme {

inline constexpr std::string_view scheme = "vorlent";

enum class Command { clean, scan };

// vorlent://clean, vorlent:scan, VORLENT://Scan/x?y: the host, else the first path segment.
std::optional<Command> parse(std::string_view url);

}  // namespace vorlent::URLScheme
