/*
 * Checks the text helpers on UTF-8 input: trimming, case and width mapping, counting and cutting
 * by code point, and replacing ill-formed bytes. Many expected values are spelled out as bytes.
 * White space below 0x100 is compared with ICU instead, and trim_end with a simple forward walk.
 */
#include "util/text.h"
#include "util/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace text = kvr::util::text;

TEST(Text, TrimByWhiteSpace) {
  struct Case {
    std::string in, both, start, end;
  };
  const std::string ideo = "\xE3\x80\x80", nbsp = "\xC2\xA0", zwsp = "\xE2\x80\x8B";
  const Case cases[] = {
      {ideo + " a b" + nbsp + "\n", "a b", "a b" + nbsp + "\n", ideo + " a b"},
      {"\t\r\n", "", "", ""},
      {"", "", "", ""},
      // U+200B is not White_Space and stays.
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {"\xE4\xB8\xAD" + ideo, "\xE4\xB8\xAD", "\xE4\xB8\xAD" + ideo, "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
  }
  for (char32_t cp = 0; cp < 0x100; ++cp) EXPECT_EQ(text::is_white_space(cp), u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0) << static_cast<unsigned>(cp);
  EXPECT_TRUE(text::is_white_space(0x3000));
  EXPECT_TRUE(text::is_white_space(0x00A0));
  EXPECT_FALSE(text::is_white_space(0x200B));
}

// The end is found from the last character where it is no blank; that must
// give what reading the whole text from the start gives, ill-formed bytes
// included.
TEST(Text, TrimEndAgreesWithAWalkFromTheStart) {
  auto walked = [](std::string_view s) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < s.size();) {
      // decode advances i past what it read, which is why the loop has no increment. An ill-formed
      // sequence becomes kReplacement, which is not white space, so it counts as text to keep.
      const char32_t cp = kvr::util::utf8::decode(s, i).value_or(kvr::util::utf8::kReplacement);
      // Here i is already the offset after the character, so keep ends up just past the last
      // non-blank: for "a " it stays at 1.
      if (!text::is_white_space(cp)) keep = i;
    }
    return s.substr(0, keep);
  };
  const std::string pieces[] = {"",         "a",           " ",           "ã", "Â ",   "ä¸­",
                                "",     "ä¸",    "à", "í ", "Â",       "ã",
                                "¿¿¿¿", "ð", "ð", "ô", "	"};
  // Joining three pieces places the bytes of one directly against the next, and the empty pieces
  // add shorter strings to the set.
  for (const auto& a : pieces)
    for (const auto& b : pieces)
      for (const auto& c : pieces) {
        const std::string s = a + b + c;
        EXPECT_EQ(text::trim_end(s), walked(s)) << testing::PrintToString(s);
        EXPECT_EQ(text::trim(s), text::trim_end(text::trim_start(s))) << testing::PrintToString(s);
      }
}

TEST(Text, CaseWidthNormalisation) {
  EXPECT_EQ(text::to_lower("IMAP \xC3\x84\xCE\xA3"), "imap \xC3\xA4\xCF\x82");  // final sigma
  // One letter becomes two, so case mapping can change the character count. The literal is split
  // because "e" is a hex digit and would otherwise extend the \x9F escape.
  EXPECT_EQ(text::to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");  // root locale, not Turkish
  EXPECT_EQ(text::fold_full_width("\xEF\xBC\xA1\xEF\xBC\x91\xE3\x80\x80\xEF\xBD\x9E\xE4\xB8\xAD"), "A1 ~\xE4\xB8\xAD");
  EXPECT_EQ(text::nfkc("\xEF\xBC\xA1\xE2\x91\xA0\xEF\xAC\x81"), "A1fi");
  // a and b take 1 column each, the ideograph and the full-width A 2 each, e 1 and its combining
  // accent 0: 7.
  EXPECT_EQ(text::display_width("ab\xE4\xB8\xAD\xEF\xBC\xA1" "e\xCC\x81"), 7u);
}

TEST(Text, CodePointsAndUtf8) {
  // Four code points of 1, 3, 4 and 1 bytes, 9 bytes in all.
  const std::string s = "a\xE4\xB8\xAD\xF0\x9F\x98\x80z";
  EXPECT_EQ(text::char_count(s), 4u);
  EXPECT_EQ(text::substr_chars(s, 1, 2), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(text::substr_chars(s, 3), "z");
  EXPECT_EQ(text::substr_chars(s, 9), "");
  // The second character fills bytes 1 to 3, so a limit of 3 would split it and the cut falls back
  // to 1.
  EXPECT_EQ(text::truncate_bytes(s, 3), "a");
  EXPECT_EQ(text::truncate_bytes(s, 4), "a\xE4\xB8\xAD");
  EXPECT_EQ(text::truncate_bytes(s, 100), s);
  EXPECT_TRUE(text::is_valid_utf8(s));
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A valid but incomplete prefix gives one replacement however many bytes it has, while bytes
  // that cannot begin or continue a sequence give one each.
  const Case lossy[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE4\xB8", r},                     // truncated sequence: one replacement
      {"\xED\xA0\x80", r + r + r},        // surrogate: each byte
      {"\xC0\xAF", r + r},                // overlong
      {"\xF0\x9F\x98" "x", r + "x"},
  };
  for (const Case& c : lossy) {
    EXPECT_FALSE(text::is_valid_utf8(c.in));
    EXPECT_EQ(text::to_valid_utf8(c.in), c.out);
  }
}
