#pragma once
// The small pieces every reader of tool output shares.

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorlent::Parsing {

// The whole text as a signed decimal number: an optional "+" or "-", then one or more ASCII
// digits, within Int's range. Anything else (spaces, a second sign, overflow) is absent.
template <typename Int>
std::optional<Int> signedDecimal(std::string_view text) {
    static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The magnitude is read unsigned, which takes no sign, so the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (!negative) {
        if (magnitude > maxValue) return std::nullopt;
        return static_cast<Int>(magnitude);
    }
    if (magnitude > maxValue + 1) return std::nullopt;
    if (magnitude == 0) return Int{0};
    return static_cast<Int>(-static_cast<Int>(magnitude - 1) - 1);
}

// The whole text as an unsigned decimal number: one or more ASCII digits, within Int's range.
// Anything else (a sign, spaces, overflow) is absent.
template <typename Int>
std::optional<Int> unsignedDecimal(std::string_view text) {
    static_assert(std::is_integral_v<Int> && std::is_unsigned_v<Int>);
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Calls f(line) for every non-empty line of text (lines end at line feeds).
template <typename F>
void forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) f(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace vorlent::Parsing
