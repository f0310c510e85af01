#pragma once
// Unicode text helpers, all backed by ICU. Strings are UTF-8 throughout.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlent::Text {

// Decodes bytes as UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string decodeUtf8Lenient(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Horizontal white space: the tab and every Unicode space separator (Zs); not line breaks.
bool isHorizontalSpace(char32_t c);
// Removes horizontal white space from both ends.
std::string_view trimHorizontal(std::string_view s);
// Removes only ASCII spaces and tabs from both ends.
std::string_view trimSpacesAndTabs(std::string_view s);

// Full Unicode lower-case mapping (root locale).
std::string lowercased(std::string_view s);
// Case-insensitive substring test (Unicode case folding). An empty needle matches nothing.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);
// Case-insensitive, locale-aware ordering under the user's locale: <0, 0, >0.
int localeCompareCaseInsensitive(std::string_view a, std::string_view b);

// Text from other programs made safe to print on a terminal: control characters (C0, DEL, C1)
// and the bidirectional controls (the embeddings, overrides and isolates U+202A-U+202E and
// U+2066-U+2069, and the marks U+200E, U+200F and U+061C), which could reorder what the user
// reads, each become "?", as do ill-formed UTF-8 sequences.
std::string terminalSafe(std::string_view s);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view s);
// The first n user-perceived characters.
std::string prefixCharacters(std::string_view s, std::size_t n);

// Columns the text takes on a terminal, character by character: East Asian wide and
// fullwidth characters and emoji shown as emoji take two, combining marks and other
// zero-width characters none, everything else one.
std::size_t displayWidth(std::string_view s);
// The longest run of whole user-perceived characters from the start that fits in `columns`.
std::string prefixWidth(std::string_view s, std::size_t columns);

}  // namespace vorlent::Text
