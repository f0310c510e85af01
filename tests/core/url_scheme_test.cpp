/*
 * Checks, from one table, which command a URL selects and which URLs select none.
 */
#include <gtest/gtest.h>

#include "vorlent/URLScheme.h"

using vorlent::URLScheme::Command;
using vorlent::URLScheme::parse;

// The command is the whole host, or the first path segment when the host is empty, in any case.
// User info and port are dropped, so "user:pw@clean:8080" gives clean, while "cleanup" gives
// nothing.
TEST(URLScheme, Parse) {
    struct Case {
        const char* url;
        // Empty where the URL must be rejected; a parse that returned either command would then
        // compare unequal.
        std::optional<Command> command;
    } cases[] = {
        {"vorlent://clean", Command::clean},
        {"vorlent://CLEAN/extra?x=1", Command::clean},
        {"vorlent:scan", Command::scan},
        {"VORLENT://scan", Command::scan},
        {"Vorlent://Scan#frag", Command::scan},
        {"vorlent://clean/scan", Command::clean},  // the host wins
        {"vorlent:///scan", Command::scan},        // empty host: the path decides
        {"vorlent:/scan/x", Command::scan},
        {"vorlent://user:pw@clean:8080/x", Command::clean},
        {"vorlent:scan?clean", Command::scan},
        {"vorlent:?scan", std::nullopt},
        {"vorlent://", std::nullopt},
        {"vorlent:", std::nullopt},
        {"vorlent://stop", std::nullopt},
        {"vorlent://cleanup", std::nullopt},
        {"other://scan", std::nullopt},
        {"vorlentx://scan", std::nullopt},
        {"scan", std::nullopt},
        {"://scan", std::nullopt},
        {"", std::nullopt},
        {"1vorlent://scan", std::nullopt},
    };
    // EXPECT rather than ASSERT, so one bad row doesn't hide the rest.
    for (const auto& c : cases) EXPECT_EQ(parse(c.url), c.command) << c.url;
}
