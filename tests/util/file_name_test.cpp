/*
 * Checks the making of file names from arbitrary text: cleaning, shortening to a byte limit, and
 * finding a name not yet taken in a directory. Limits are counted in bytes while cuts must fall
 * between UTF-8 characters, so results may come out shorter than the limit. The clash test works
 * on real files in a fresh temporary directory, and its steps build on each other.
 */
#include "util/file_name.h"
#include "util/crypto.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvr::util;
namespace text = kvr::util::text;

TEST(FileName, Cleaning) {
  struct Case {
    std::string in, out;
  };
  // For `../../etc/passwd`, slashes become `_`, each `..` shrinks to one dot and the leading dot
  // goes, which leaves `_._etc_passwd`. The explicit length 10 keeps the embedded zero byte from
  // ending the string.
  const Case cases[] = {
      {"invoice.pdf", "invoice.pdf"},
      {"../../etc/passwd", "_._etc_passwd"},
      {"..", "file"},
      {"", "file"},
      {"a\\b/c.pdf", "a_b_c.pdf"},
      {std::string("a\0b\x01\x7F" "c.pdf", 10), "abc.pdf"},
      {"\xE5\x8F\x91\xE7\xA5\xA8 (1).pdf", "\xE5\x8F\x91\xE7\xA5\xA8 (1).pdf"},
      {"  .hidden. ", "hidden"},
      {"x..pdf", "x.pdf"},
      {"re: \"a\"?.txt", "re_ _a__.txt"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_file_name(c.in), c.out) << c.in;

  // These 194 bytes grow to 274 if each stray byte becomes a three-byte U+FFFD, so the limit has
  // to hold for the replaced text.
  const std::string long_name = std::string(150, 'a') + std::string(40, '\xE4') + ".pdf";  // invalid bytes
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xE4\xB8\xAD";
  const std::string cleaned = clean_file_name(han + ".pdf");
  EXPECT_LE(cleaned.size(), kMaxFileNameBytes);
  EXPECT_EQ(cleaned.substr(cleaned.size() - 4), ".pdf");
  EXPECT_TRUE(text::is_valid_utf8(cleaned));  // cut at a character boundary
  EXPECT_LE(clean_file_name(long_name).size(), kMaxFileNameBytes);
}

TEST(FileName, ShorteningKeepsCharactersWholeAndAShortExtension) {
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xE4\xB8\xAD";  // 300 bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"a.pdf", 255, "a.pdf"},
      {std::string(255, 'a'), 255, std::string(255, 'a')},
      {std::string(256, 'a'), 255, std::string(255, 'a')},
      {han + ".pdf", 255, han.substr(0, 249) + ".pdf"},   // 251 bytes of stem would cut a character
      {"a." + std::string(300, 'x'), 255, "a." + std::string(253, 'x')},  // no short extension: cut at the end
      {han, 10, han.substr(0, 9)},
      {"abc.  ...." + std::string(10, 'x') + ".pdf", 10, "abc.pdf"},  // no dots or blanks left before the extension
  };
  for (const Case& c : cases) {
    const std::string out = shorten_file_name(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_LE(out.size(), c.max);
    EXPECT_TRUE(text::is_valid_utf8(out));
  }
}

TEST(FileName, FreeNameOnClash) {
  const auto dir = std::filesystem::temp_directory_path() / ("kvr_names_" + uuid_v4());
  std::filesystem::create_directories(dir);
  EXPECT_EQ(free_path(dir, "a.pdf"), dir / "a.pdf");
  // Unlike free_path above, which leaves the name free, this call creates the file, so each later
  // call finds one more name taken.
  auto first = create_free_file(dir, "a.pdf");
  auto second = create_free_file(dir, "a.pdf");
  auto third = create_free_file(dir, "a.pdf");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, dir / "a.pdf");
  EXPECT_EQ(*second, dir / "a (1).pdf");
  EXPECT_EQ(*third, dir / "a (2).pdf");
  // A dangling symbolic link occupies its name and is never written through.
  std::filesystem::create_symlink(dir / "nowhere", dir / "b");
  auto linked = create_free_file(dir, "b");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, dir / "b (1)");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  // A name at the file system's limit still finds a free one.
  const std::string longest = std::string(251, 'n') + ".pdf";
  ASSERT_TRUE(create_free_file(dir, longest));
  auto next = create_free_file(dir, longest);
  ASSERT_TRUE(next) << next.error();
  // The suffix ` (1)` takes four bytes, so the stem drops from 251 to 247 and the whole name stays
  // at 255 bytes.
  EXPECT_EQ(next->filename().string(), std::string(247, 'n') + " (1).pdf");
  std::filesystem::remove_all(dir);
}
