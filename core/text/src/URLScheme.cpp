/*
 * Maps a URL to one of two commands, or to nothing. Parsing narrows a view of the text step by
 * step: the scheme is split off and compared, query and fragment are dropped, then the host or
 * else the first path segment supplies the command word. The scheme and the word are lowercased
 * before comparison.
 */
#include "vorlent/URLScheme.h"

#include <string>

#include "vorlent/Text.h"

namespace vorlent::URLScheme {

namespace {

// Explicit ranges avoid std::isalpha, which depends on the locale and is undefined for negative
// char values.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":".
std::optional<std::string_view> splitScheme(std::string_view& url) {
    auto colon = url.find(':');
    // The npos test comes first, so front() is never called on an empty view.
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url.front()))
        return std::nullopt;
    for (char c : url.substr(0, colon)) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    std::string_view scheme = url.substr(0, colon);
    // The caller's view moves past the colon only on success; a rejected URL is left as it was.
    url.remove_prefix(colon + 1);
    return scheme;
}

// The host of an authority: without "userinfo@" and without ":port".
std::string_view hostOf(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons, so it must return before the port cut: "[::1]:80"
    // gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    if (auto colon = authority.find(':'); colon != std::string_view::npos)
        authority = authority.substr(0, colon);
    return authority;
}

std::string_view firstSegment(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        // Empty segments are skipped, so "//scan/x" gives "scan".
        if (!segment.empty()) return segment;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return {};
}

}  // namespace

std::optional<Command> parse(std::string_view url) {
    auto schemeName = splitScheme(url);
    if (!schemeName || Text::lowercased(*schemeName) != scheme) return std::nullopt;

    // Query and fragment play no part in the command.
    url = url.substr(0, url.find_first_of("?#"));

    std::string_view word;
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        auto slash = url.find('/');
        word = hostOf(url.substr(0, slash));
        // The path keeps its leading slash and is consulted only if the host is empty:
        // "//clean/scan" means clean, "///scan" means scan.
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    if (word.empty()) word = firstSegment(url);

    std::string command = Text::lowercased(word);
    if (command == "clean") return Command::clean;
    if (command == "scan") return Command::scan;
    return std::nullopt;
}

}  // namespace vorlent::URLScheme
