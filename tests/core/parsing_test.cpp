/*
 * Checks that decimal text becomes a number only when the whole text has the right form and fits
 * the target type; otherwise the answer is an empty optional, not a clamped or partial value.
 * Tables drive the 32-bit cases, and single checks cover the 64-bit limits. Line splitting is
 * checked by collecting what the callback receives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlent/Parsing.h"

namespace vorlent {
namespace {

TEST(Parsing, SignedDecimalTakesOneOptionalSignAndDigitsWithinRange) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> value;
    };
    // The lowest value is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus applies.
    const std::vector<Case> cases = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0", 0},
        {"-0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // Arabic-Indic digit three
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parsing::signedDecimal<std::int32_t>(c.text), c.value) << c.text;
    EXPECT_EQ(Parsing::signedDecimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(Parsing::signedDecimal<std::int64_t>("9223372036854775808"), std::nullopt);
}

TEST(Parsing, UnsignedDecimalTakesDigitsOnlyWithinRange) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> value;
    };
    // "-0" is refused here though the signed parser reads it as 0: the sign itself is the fault,
    // not the value.
    const std::vector<Case> cases = {
        {"42", 42},
        {"0", 0},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"+42", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parsing::unsignedDecimal<std::uint32_t>(c.text), c.value) << c.text;
    EXPECT_EQ(Parsing::unsignedDecimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // One above the maximum would wrap to 0 in unsigned arithmetic.
    EXPECT_EQ(Parsing::unsignedDecimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Parsing, ForEachLineSkipsEmptyLines) {
    std::vector<std::string> lines;
    // The empty second line and the trailing one give no call, while the space in "b c" stays.
    Parsing::forEachLine("a\n\nb c\n\n", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b c"}));
    lines.clear();
    Parsing::forEachLine("", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vorlent
