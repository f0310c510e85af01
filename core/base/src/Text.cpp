#include "vorlent/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vorlent::Text {
namespace {

// UTF-8 of U+FFFD REPLACEMENT CHARACTER.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isAscii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Per thread, because ICU service objects are not safe to share between threads.
icu::Collator* userCollator() {
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // ICU reads the C/POSIX locale as en_US_POSIX, whose collation is ASCII order with
        // upper and lower case as different letters. A session without a chosen language
        // still wants case-blind, alphabetical order, which is the root collation.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        // Secondary strength: accents still order, letter case does not.
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return collator.get();
}

icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) return std::unique_ptr<icu::BreakIterator>();
        return it;
    }();
    return iterator.get();
}

// Walks grapheme boundaries over well-formed UTF-8 and returns the byte offset after the
// first `limit` characters (or the end), storing how many characters were passed.
std::size_t graphemeWalk(std::string_view s, std::size_t limit, std::size_t& counted) {
    counted = 0;
    if (s.empty()) return 0;
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (!it || U_FAILURE(status)) {
        if (text) utext_close(text);
        // Without ICU's break data, fall back to code points.
        std::size_t offset = 0;
        while (offset < s.size() && counted < limit) {
            int32_t i = static_cast<int32_t>(offset);
            UChar32 c;
            U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
            (void)c;
            offset = static_cast<std::size_t>(i);
            ++counted;
        }
        return offset;
    }
    it->setText(text, status);
    std::size_t offset = 0;
    if (U_SUCCESS(status)) {
        it->first();
        while (counted < limit) {
            int32_t next = it->next();
            if (next == icu::BreakIterator::DONE) break;
            offset = static_cast<std::size_t>(next);
            ++counted;
        }
    }
    // Detach the iterator from the text before the text goes away.
    UErrorCode ignore = U_ZERO_ERROR;
    UText* empty = utext_openUTF8(nullptr, "", 0, &ignore);
    if (U_SUCCESS(ignore)) it->setText(empty, ignore);
    utext_close(text);
    if (empty) utext_close(empty);
    return offset;
}

}  // namespace

std::string decodeUtf8Lenient(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        // U8_NEXT consumes one maximal ill-formed subpart per error, so each bad sequence
        // turns into exactly one replacement character.
        U8_NEXT(bytes.data(), i, length, c);
        if (c < 0) {
            out += replacementCharacter;
        } else {
            out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes.data(), i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool isHorizontalSpace(char32_t c) {
    return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimHorizontal(std::string_view s) {
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s.data(), next, length, c);
        if (c < 0 || !isHorizontalSpace(static_cast<char32_t>(c))) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s.data(), begin, previous, c);
        if (c < 0 || !isHorizontalSpace(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

std::string lowercased(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char& c : out) c = asciiLower(c);
        return out;
    }
    icu::UnicodeString u = toUnicode(s);
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false;
    if (isAscii(haystack) && isAscii(needle)) {
        if (needle.size() > haystack.size()) return false;
        const std::size_t lastStart = haystack.size() - needle.size();
        for (std::size_t i = 0; i <= lastStart; ++i) {
            std::size_t j = 0;
            while (j < needle.size() && asciiLower(haystack[i + j]) == asciiLower(needle[j])) ++j;
            if (j == needle.size()) return true;
        }
        return false;
    }
    icu::UnicodeString h = toUnicode(haystack);
    icu::UnicodeString n = toUnicode(needle);
    h.foldCase(U_FOLD_CASE_DEFAULT);
    n.foldCase(U_FOLD_CASE_DEFAULT);
    if (n.isEmpty()) return false;
    return h.indexOf(n) >= 0;
}

int localeCompareCaseInsensitive(std::string_view a, std::string_view b) {
    if (icu::Collator* collator = userCollator()) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = collator->compareUTF8(
            icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
    }
    // No collator: case-folded code-unit order is still a stable, case-blind order.
    icu::UnicodeString ua = toUnicode(a);
    icu::UnicodeString ub = toUnicode(b);
    const int8_t r = ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::size_t characterCount(std::string_view s) {
    // ASCII: one character per byte, but for CR LF, which is one.
    if (isAscii(s)) {
        std::size_t pairs = 0;
        for (std::size_t i = 1; i < s.size(); ++i) pairs += s[i - 1] == '\r' && s[i] == '\n';
        return s.size() - pairs;
    }
    if (!isValidUtf8(s)) return characterCount(decodeUtf8Lenient(s));
    std::size_t counted = 0;
    graphemeWalk(s, static_cast<std::size_t>(-1), counted);
    return counted;
}

std::string prefixCharacters(std::string_view s, std::size_t n) {
    if (!isValidUtf8(s)) return prefixCharacters(decodeUtf8Lenient(s), n);
    std::size_t counted = 0;
    const std::size_t end = graphemeWalk(s, n, counted);
    return std::string(s.substr(0, end));
}

namespace {

// The columns of one user-perceived character (a grapheme cluster) of well-formed UTF-8.
std::size_t clusterWidth(std::string_view cluster) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(cluster.data());
    const auto length = static_cast<int32_t>(cluster.size());
    int32_t i = 0;
    UChar32 base;
    U8_NEXT(bytes, i, length, base);
    if (base < 0) return 1;
    const auto category = static_cast<UCharCategory>(u_charType(base));
    // A cluster that starts with a mark has no base to sit on; zero-width formatting
    // characters, controls and the medial and final Hangul jamo take no column either.
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR || category == U_CONTROL_CHAR ||
        (base >= 0x1160 && base <= 0x11FF))
        return 0;
    const auto eastAsian =
        static_cast<UEastAsianWidth>(u_getIntPropertyValue(base, UCHAR_EAST_ASIAN_WIDTH));
    if (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH ||
        u_hasBinaryProperty(base, UCHAR_EMOJI_PRESENTATION))
        return 2;
    // A text-style emoji followed by the emoji variation selector is drawn as an emoji.
    if (u_hasBinaryProperty(base, UCHAR_EMOJI)) {
        while (i < length) {
            UChar32 next;
            U8_NEXT(bytes, i, length, next);
            if (next == 0xFE0F) return 2;
        }
    }
    return 1;
}

// Calls f(cluster) for each user-perceived character of well-formed UTF-8 until f returns
// false; code points stand in for characters when ICU's break data is missing.
template <typename F>
void forEachCluster(std::string_view s, F&& f) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t counted = 0;
        const std::size_t length = graphemeWalk(s.substr(start), 1, counted);
        if (length == 0) break;
        if (!f(s.substr(start, length))) return;
        start += length;
    }
}

}  // namespace

std::size_t displayWidth(std::string_view s) {
    if (!isValidUtf8(s)) return displayWidth(decodeUtf8Lenient(s));
    if (isAscii(s)) {
        std::size_t width = 0;
        for (unsigned char c : s) width += (c >= 0x20 && c != 0x7f) ? 1 : 0;
        return width;
    }
    std::size_t width = 0;
    forEachCluster(s, [&](std::string_view cluster) {
        width += clusterWidth(cluster);
        return true;
    });
    return width;
}

std::string prefixWidth(std::string_view s, std::size_t columns) {
    if (!isValidUtf8(s)) return prefixWidth(decodeUtf8Lenient(s), columns);
    if (isAscii(s) && displayWidth(s) == s.size()) return std::string(s.substr(0, columns));
    std::size_t width = 0, end = 0;
    forEachCluster(s, [&](std::string_view cluster) {
        const std::size_t w = clusterWidth(cluster);
        if (width + w > columns) return false;
        width += w;
        end = static_cast<std::size_t>(cluster.data() + cluster.size() - s.data());
        return true;
    });
    return std::string(s.substr(0, end));
}

std::string terminalSafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        // ASCII, which is most of any command line: its controls are C0 and DEL, and it holds
        // no Bidi_Control character.
        if (const uint8_t b = bytes[i]; b < 0x80) {
            out += b < 0x20 || b == 0x7f ? '?' : static_cast<char>(b);
            ++i;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Bidi_Control: the embeddings, overrides and isolates (U+202A-U+202E,
        // U+2066-U+2069) and the marks (U+200E, U+200F, U+061C).
        const bool unsafe =
            c < 0 || u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
        if (unsafe)
            out += '?';
        else
            out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace vorlent::Text
