#include "vorlent/Text.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace vorlent {
namespace {

TEST(TextDecode, EachIllFormedSequenceBecomesOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},  // well-formed stays byte-identical
        {"a\xFF"
         "b",
         "a" + fffd + "b"},     // stray byte
        {"a\xC3", "a" + fffd},  // truncated at the end
        {"\xE2\x82"
         "x",
         fffd + "x"},                          // truncated 3-byte sequence: one U+FFFD
        {"\xED\xA0\x80", fffd + fffd + fffd},  // encoded surrogate
        {"\xC0\xAF", fffd + fffd},             // overlong
        {"\xF0\x9F\x98\x80\xFE", "\xF0\x9F\x98\x80" + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::decodeUtf8Lenient(c.in), c.out) << c.in;
        EXPECT_TRUE(Text::isValidUtf8(Text::decodeUtf8Lenient(c.in)));
        EXPECT_EQ(Text::isValidUtf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(TextTrim, HorizontalSpaceIncludesUnicodeSeparatorsButNotLineBreaks) {
    EXPECT_EQ(Text::trimHorizontal(" \t vite \t"), "vite");
    // NO-BREAK SPACE, EM SPACE and IDEOGRAPHIC SPACE are space separators.
    EXPECT_EQ(Text::trimHorizontal("\xC2\xA0\xE2\x80\x83vite x\xE3\x80\x80"), "vite x");
    EXPECT_EQ(Text::trimHorizontal("\nvite\n"), "\nvite\n");
    EXPECT_EQ(Text::trimHorizontal("   "), "");
    EXPECT_EQ(Text::trimHorizontal(""), "");
    // A bad byte is content, not space.
    EXPECT_EQ(Text::trimHorizontal(" \xFF "), "\xFF");
    EXPECT_EQ(Text::trimSpacesAndTabs("\xC2\xA0 x \t"), "\xC2\xA0 x");
    EXPECT_TRUE(Text::isHorizontalSpace(U'\t'));
    EXPECT_TRUE(Text::isHorizontalSpace(U'\u202F'));
    EXPECT_FALSE(Text::isHorizontalSpace(U'\n'));
    EXPECT_FALSE(Text::isHorizontalSpace(U'x'));
}

TEST(TextCase, LowercasingIsTheFullMapping) {
    EXPECT_EQ(Text::lowercased("Python -m PyTest"), "python -m pytest");
    EXPECT_EQ(Text::lowercased("\xC3\x89"
                               "COLE"),
              "\xC3\xA9"
              "cole");  // ÉCOLE
    // İ lower-cases to i + COMBINING DOT ABOVE under the full (root) mapping.
    EXPECT_EQ(Text::lowercased("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(Text::lowercased(""), "");
}

TEST(TextCase, ContainsCaseInsensitiveFolds) {
    struct Case {
        const char* hay;
        const char* needle;
        bool expected;
    };
    const Case cases[] = {
        {"PYTHON MANAGE.PY migrate", "manage.py", true},
        {"node app.js", "manage.py", false},
        {"anything", "", false},
        {"", "x", false},
        {"ab", "abc", false},
        {"Stra\xC3\x9F"
         "e",
         "STRASSE", true},  // ß folds to ss
        {"\xC3\x89"
         "cole",
         "\xC3\xA9"
         "COLE",
         true},
        {"tail-match", "MATCH", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::containsCaseInsensitive(c.hay, c.needle), c.expected)
            << c.hay << " / " << c.needle;
    }
}

TEST(TextCollation, IgnoresCaseAndOrdersByLocale) {
    EXPECT_EQ(Text::localeCompareCaseInsensitive("Vite", "vite"), 0);
    EXPECT_LT(Text::localeCompareCaseInsensitive("apple", "Banana"), 0);
    EXPECT_GT(Text::localeCompareCaseInsensitive("Zebra", "apple"), 0);
    // Letters before digits is not code-point order, but "a" < "B" already shows the point:
    // plain byte order would put "B" (0x42) before "a" (0x61).
    EXPECT_LT(Text::localeCompareCaseInsensitive("a", "B"), 0);
    // Each thread gets its own collator; a second thread answers the same.
    int other = 1;
    std::thread([&] { other = Text::localeCompareCaseInsensitive("Vite", "vite"); }).join();
    EXPECT_EQ(other, 0);
}

TEST(TextGraphemes, CountsAndPrefixesUserPerceivedCharacters) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string eAcute = "e\xCC\x81";  // e + COMBINING ACUTE
    EXPECT_EQ(Text::characterCount(""), 0u);
    EXPECT_EQ(Text::characterCount("abc"), 3u);
    EXPECT_EQ(Text::characterCount(family), 1u);
    EXPECT_EQ(Text::characterCount(eAcute + "x"), 2u);
    EXPECT_EQ(Text::prefixCharacters(eAcute + "xyz", 2), eAcute + "x");
    EXPECT_EQ(Text::prefixCharacters(family + "ab", 1), family);
    EXPECT_EQ(Text::prefixCharacters("ab", 10), "ab");
    EXPECT_EQ(Text::prefixCharacters("ab", 0), "");
    // Bad bytes count as one replacement character each.
    EXPECT_EQ(Text::characterCount("a\xFF"
                                   "b"),
              3u);
    EXPECT_EQ(Text::prefixCharacters("\xFF"
                                     "b",
                                     1),
              "\xEF\xBF\xBD");
}

// Plain ASCII takes a short way round ICU; every character, alone and beside any other, must
// come out as ICU's own grapheme breaks and character classes have it.
TEST(TextGraphemes, AsciiCountsAsIcuBreaksIt) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    ASSERT_TRUE(U_SUCCESS(status));
    auto icuCount = [&](const std::string& s) {
        const icu::UnicodeString text = icu::UnicodeString::fromUTF8(s);
        breaks->setText(text);
        std::size_t n = 0;
        for (breaks->first(); breaks->next() != icu::BreakIterator::DONE;) ++n;
        return n;
    };
    for (int a = 0; a < 0x80; ++a) {
        const std::string one(1, static_cast<char>(a));
        EXPECT_EQ(Text::characterCount(one), 1u) << a;
        const bool control = u_charType(a) == U_CONTROL_CHAR;
        EXPECT_EQ(Text::terminalSafe(one), control ? "?" : one) << a;
        for (int b = 0; b < 0x80; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(Text::characterCount(two), icuCount(two)) << a << ' ' << b;
        }
    }
    EXPECT_EQ(Text::characterCount("a\r\n\r\nb\n\r"), 6u);
}

TEST(TextWidth, WideCharactersAndEmojiTakeTwoColumnsAndMarksNone) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {"日本語ブログ", 12},       // East Asian wide
        {"ＡＢ", 4},                // fullwidth
        {"ｶﾀｶﾅ", 4},                // halfwidth
        {"e\u0301", 1},             // combining acute accent
        {"\u0301", 0},              // a mark on its own
        {"🔒", 2},                   // emoji presentation
        {"🇩🇪", 2},                  // a flag, two regional indicators
        {"👩‍👩‍👧", 2},  // a family joined by ZWJ
        {"\u2764", 1},              // a heart as text...
        {"\u2764\uFE0F", 2},        // ...and as emoji
        {"a\u200Bb", 2},            // zero width space
        {"—…", 2},                  // ambiguous width: narrow outside East Asian text
        {"한\u1100\u1161", 4},      // Hangul syllable and conjoining jamo
        {"a\xFF", 2},               // the replacement character for a broken byte
    };
    for (const auto& [text, width] : cases) EXPECT_EQ(Text::displayWidth(text), width) << text;

    EXPECT_EQ(Text::prefixWidth("日本語", 5), "日本");  // a wide character never halves
    EXPECT_EQ(Text::prefixWidth("日本語", 6), "日本語");
    EXPECT_EQ(Text::prefixWidth("e\u0301x", 1), "e\u0301");  // the mark stays with its letter
    EXPECT_EQ(Text::prefixWidth("abc", 0), "");
    EXPECT_EQ(Text::prefixWidth("abcdef", 4), "abcd");
}

TEST(TextTerminal, ControlsAndBidiFormattingBecomeQuestionMarks) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"node server.js", "node server.js"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x92"},
        {"a\x1b[2Jb\x07\n\t\x7f", "a?[2Jb????"},
        {"c1 \xC2\x85 \xC2\x9B", "c1 ? ?"},
        // LRE, RLE, PDF, LRO, RLO; LRI, RLI, FSI, PDI
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "?????"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},
        {"rm -rf /tmp/\xE2\x80\xAE"
         "fdp.txt",
         "rm -rf /tmp/?fdp.txt"},
        // The marks: LRM, RLM, ALM.
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
        {"pytest \xE2\x80\x8F\xD7\x90\xD7\x91", "pytest ?\xD7\x90\xD7\x91"},
        // Neighbours stay: ZWJ (emoji sequences), U+2029, U+202F, U+2065 unassigned, U+206A,
        // the Arabic semicolon before ALM.
        {"\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
         "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
        {"bad \xFF\xE2\x80", "bad ??"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::terminalSafe(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace vorlent
