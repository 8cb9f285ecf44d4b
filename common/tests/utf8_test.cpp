/*
 * Tests the UTF-8 helpers: validation, decoding one character at a time, character-boundary checks
 * and lossy conversion. The decode and lossy tests disagree on purpose for cut-short input:
 * decoding "\xe2\x82x" gives one U+FFFD per bad byte, while lossy conversion gives a single U+FFFD
 * for the whole prefix.
 */
#include "zelkor/common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkor::common {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, long enough for the fast path", true},
      {"\xc3\xa9t\xc3\xa9", true},  // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x8e\xae", true},   // 🎮
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // stray continuation
      {"abcdefgh\xff", false},
  };
  // PrintToString writes the bytes escaped, so a failing case names its input readably.
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, DecodesCharactersAndReplacesEachIllFormedByteAlone) {
  struct Case {
    std::string bytes;
    std::vector<char32_t> chars;
  };
  const Case cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xae", {U'a', 0xE9, 0x20AC, 0x1F3AE}},
      {"\xc3", {0xFFFD}},                          // cut short
      {"\xc0\xaf", {0xFFFD, 0xFFFD}},              // overlong: two bytes, two replacements
      {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
      {"\xe2\x82x", {0xFFFD, 0xFFFD, U'x'}},       // continuation missing
  };
  for (const Case& c : cases) {
    std::vector<char32_t> chars;
    // There is no increment here: decode_utf8 must advance i by at least one byte on each call, or
    // the loop never ends.
    for (std::size_t i = 0; i < c.bytes.size();) chars.push_back(decode_utf8(c.bytes, i));
    EXPECT_EQ(chars, c.chars) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, BoundariesFallBetweenCharacters) {
  // The text is four bytes, a, 0xC3, 0xA9, b. Offset 2 falls inside é, offset 4 is the end and
  // still a boundary, and offset 5 lies past the end.
  const std::string text = "a\u00e9b";  // é is two bytes
  EXPECT_TRUE(is_utf8_boundary(text, 0));
  EXPECT_TRUE(is_utf8_boundary(text, 1));
  EXPECT_FALSE(is_utf8_boundary(text, 2));
  EXPECT_TRUE(is_utf8_boundary(text, 3));
  EXPECT_TRUE(is_utf8_boundary(text, 4));
  EXPECT_FALSE(is_utf8_boundary(text, 5));
}

TEST(Utf8, LossyConversionReplacesEachIllFormedSequence) {
  // r is the UTF-8 encoding of U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  // "a\xFF" and "b" are split because a hex escape would otherwise also take the following hex
  // digit b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},          // overlong form: two bad bytes
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xE2\x82", r},              // cut short: one replacement for the whole prefix
      {"\xE2\x82x", r + "x"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_utf8_lossy(in), out);
}

}  // namespace
}  // namespace zelkor::common
