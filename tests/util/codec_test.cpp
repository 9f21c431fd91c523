/*
 * Checks text codecs against fixed pairs of bytes and text, hashes against known digests, and
 * random ids for form and uniqueness. The decoders are also fed malformed text, which they must
 * reject instead of repairing. The hash of a file is compared with the hash of the same bytes in
 * memory.
 */
#include "util/codec.h"
#include "util/crypto.h"
#include "util/regex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace kvr::util;

TEST(Codec, Base64PaddingCases) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  // `Zh==` has correct padding but is refused: `h` is 33, binary 100001, and its low four bits
  // belong to no byte, so they must be zero as in `Zg==`.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Z=g=", "Zm=v", "Zm9v====", "*m9v"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Codec, Z85RfcVector) {
  const std::string bytes("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
  EXPECT_EQ(*z85_encode(bytes), "HelloWorld");
  EXPECT_EQ(*z85_decode("HelloWorld"), bytes);
  EXPECT_EQ(*z85_encode(std::string(4, '\xFF')), "%nSc0");
  EXPECT_FALSE(z85_encode("abc"));
  EXPECT_FALSE(z85_decode("Hello1"));
  EXPECT_FALSE(z85_decode("Hell\""));
  EXPECT_FALSE(z85_decode("#####"));  // above 2^32
}

TEST(Crypto, Sha256AndIds) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto path = std::filesystem::temp_directory_path() / ("kvr_sha_" + uuid_v4());
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << "abc";
  }
  EXPECT_EQ(*sha256_file_hex(path), sha256_hex("abc"));
  std::filesystem::remove(path);
  EXPECT_FALSE(sha256_file_hex(path));

  const Regex& shape = KVR_REGEX(kUuid, "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = uuid_v4();
    EXPECT_TRUE(shape.is_match(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // A batch source past its first block of random bytes: same form, no repeats.
  UuidV4Source source;
  // `seen` still holds the 50 earlier ids, so the 650 expected below also rules out a clash
  // between the two generators.
  for (int i = 0; i < 600; ++i) {
    const std::string id = source.next();
    EXPECT_TRUE(shape.is_match(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 650u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
}
