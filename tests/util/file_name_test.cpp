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

  const std::string long_name = std::string(150, 'a') + std::string(40, '\xE4') + ".pdf";  // invalid bytes
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xE4\xB8\xAD";
  const std::string cleaned = clean_file_name(han + ".pdf");
  EXPECT_LE(cleaned.size(), kMaxFileNameBytes);
  EXPECT_EQ(cleaned.substr(cleaned.size() - 4), ".pdf");
  EXPECT_TRUE(text::is_valid_utf8(cleaned));  // cut at a character boundary
  EXPECT_LE(clean_file_name(long_name).size(), kMaxFileNameBytes);
}

TEST(FileName, FreeNameOnClash) {
  const auto dir = std::filesystem::temp_directory_path() / ("kvr_names_" + uuid_v4());
  std::filesystem::create_directories(dir);
  EXPECT_EQ(free_path(dir, "a.pdf"), dir / "a.pdf");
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
  std::filesystem::remove_all(dir);
}
