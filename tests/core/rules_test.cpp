/*
 * Checks the one-line text forms of ignore rules and custom rules, and the search for the custom
 * rule that fits a command. For both types, parse gives a rule or nothing, and what serialize
 * writes must parse back to an equal rule. The search goes by list order and returns a pointer
 * into the caller's list.
 */
#include <gtest/gtest.h>

#include "vorlent/CustomRule.h"
#include "vorlent/IgnoreRule.h"

namespace vorlent {
namespace {

// The split is at the first "@" with a space on both sides, so a later one belongs to the folder
// and a bare one to the pattern. An empty side rejects the line; trimming "vite @ " before the
// split would hide its separator.
TEST(IgnoreRule, ParsesBothForms) {
    struct Case {
        const char* line;
        std::optional<IgnoreRule> rule;
    };
    const Case cases[] = {
        {"vite", IgnoreRule{"vite", std::nullopt}},
        {"  vite  ", IgnoreRule{"vite", std::nullopt}},
        {"\xC2\xA0vite\t", IgnoreRule{"vite", std::nullopt}},
        {"vite @ ~/work/shop", IgnoreRule{"vite", "~/work/shop"}},
        {"vite@~/work/shop", IgnoreRule{"vite@~/work/shop", std::nullopt}},
        {"a @ b @ c", IgnoreRule{"a", "b @ c"}},
        {"vite @ ", std::nullopt},
        {" @ ~/work/shop", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(IgnoreRule::parse(c.line), c.rule) << c.line;
}

TEST(IgnoreRule, SerializesAndRoundTrips) {
    EXPECT_EQ(IgnoreRule::serialize({"vite", std::nullopt}), "vite");
    EXPECT_EQ(IgnoreRule::serialize({"vite", "~/work/shop"}), "vite @ ~/work/shop");
    for (const IgnoreRule& rule : {IgnoreRule{"node_modules/.bin/tsc", std::nullopt},
                                   IgnoreRule{"a@b", "~/x @ y"}, IgnoreRule{"é", "/"}}) {
        EXPECT_EQ(IgnoreRule::parse(IgnoreRule::serialize(rule)), rule);
    }
}

// The first "=" splits, spaced or not. A missing or empty label falls back to the pattern, but an
// empty pattern rejects the line.
TEST(CustomRule, ParsesSerializesAndRoundTrips) {
    struct Case {
        const char* line;
        std::optional<CustomRule> rule;
    };
    const Case cases[] = {
        {"manage.py runserver = Django", CustomRule{"manage.py runserver", "Django"}},
        {"manage.py runserver=Django", CustomRule{"manage.py runserver", "Django"}},
        {"vite", CustomRule{"vite", "vite"}},
        {"vite =", CustomRule{"vite", "vite"}},
        {"a = b = c", CustomRule{"a", "b = c"}},
        {"= Django", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CustomRule::parse(c.line), c.rule) << c.line;
    EXPECT_EQ(CustomRule::serialize({"manage.py runserver", "Django"}),
              "manage.py runserver = Django");
    for (const CustomRule& rule : {CustomRule{"x", "y = z"}, CustomRule{"a b", "a b"}}) {
        EXPECT_EQ(CustomRule::parse(CustomRule::serialize(rule)), rule);
    }
}

TEST(CustomRule, FirstMatchInListOrderIgnoringCase) {
    const std::vector<CustomRule> rules{{"runserver", "Django"}, {"manage.py", "Python tool"}};
    // Both patterns occur in this command, and "manage.py" comes earlier in it, yet the rule
    // listed first wins.
    EXPECT_EQ(CustomRule::firstMatch("python manage.py runserver", rules), &rules[0]);
    EXPECT_EQ(CustomRule::firstMatch("PYTHON MANAGE.PY migrate", rules), &rules[1]);
    EXPECT_EQ(CustomRule::firstMatch("node app.js", rules), nullptr);
    // An empty pattern matches nothing, although empty text is contained in every command.
    EXPECT_EQ(CustomRule::firstMatch("anything", {{"", "empty"}}), nullptr);
    EXPECT_EQ(CustomRule::firstMatch("x", {}), nullptr);
}

}  // namespace
}  // namespace vorlent
