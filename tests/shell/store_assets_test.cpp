/*
 * Two separate areas are tested: saving and loading JSON store files, and looking up the web page
 * files built into the program. The store test writes one file, compares its exact text and
 * permissions, and loads it again, with a missing and an unsuitable file as edge cases. The asset
 * test first checks the embedded table, then the serving rule on top of it, which answers the
 * entry document for paths that name no asset.
 */
#include "shell/assets.h"
#include "shell/store.h"

#include <gtest/gtest.h>

#include "shell/temp_dir.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvr::shell {
namespace {

namespace fs = std::filesystem;

TEST(StoreFile, TwoSpaceJsonWrittenPrivately) {
  const fs::path tmpl = testing::make_temp_dir("kvr-shell-store");
  // The folder does not exist yet, so saving must create it, and the mode checked further down is
  // the one given by the save.
  const fs::path dir = tmpl / "data";
  const fs::path file = dir / "cloud-session.json";
  // An ordered JSON keeps keys in the order of insertion. A plain nlohmann::json would sort them
  // and put "id" before "name" in the text compared below.
  nlohmann::ordered_json data;
  data["token"] = "t-1";
  data["user"] = {{"name", "张三"}, {"id", 7}};
  ASSERT_TRUE(save_store_file(file, data));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\n  \"token\": \"t-1\",\n  \"user\": {\n    \"name\": \"张三\",\n    \"id\": 7\n  }\n}\n");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = load_store_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // A file that does not exist loads as an empty value, so a first start is not an error.
  EXPECT_TRUE(load_store_file(dir / "absent.json").value().empty());
  // This is valid JSON, but its top level is an array and not an object, and loading reports a
  // failure.
  std::ofstream(dir / "broken.json") << "[1,2]";
  EXPECT_FALSE(load_store_file(dir / "broken.json").has_value());
  fs::remove_all(tmpl);
}

TEST(EmbeddedAssets, SevenEntriesAndTheServingRule) {
  ASSERT_EQ(EMBEDDED_ASSETS.entries.size(), 7u);
  int scripts = 0, styles = 0, svgs = 0;
  for (const auto& e : EMBEDDED_ASSETS.entries) {
    // The addresses are compared, so find() must return the table's own element and not an equal
    // one.
    EXPECT_EQ(EMBEDDED_ASSETS.find(e.key), &e);
    scripts += e.key.starts_with("/assets/") && e.key.ends_with(".js");
    styles += e.key.starts_with("/assets/") && e.key.ends_with(".css");
    // Searching from position 1 skips the leading slash. "/favicon.svg" has no further slash and
    // counts, while an svg inside a folder does not.
    svgs += e.key.find('/', 1) == std::string_view::npos && e.key.ends_with(".svg");
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(svgs, 2);
  EXPECT_NE(EMBEDDED_ASSETS.find("/logo/app-icon.png"), nullptr);
  EXPECT_EQ(EMBEDDED_ASSETS.find("/index.htm"), nullptr);   // full key compare
  EXPECT_EQ(EMBEDDED_ASSETS.find("index.html"), nullptr);

  auto entry = serve_asset(EMBEDDED_ASSETS, "/index.html");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->body.find("<title>Trevaqo</title>"), std::string::npos);
  EXPECT_EQ(entry->content_type, "text/html; charset=utf-8");
  // The empty path and names such as "/tickets/42" fall back to the entry document. In the last
  // path "%69" is the letter "i", so it spells "/index.html" once decoded.
  for (const char* path : {"/", "", "/tickets/42", "/index", "/%69ndex.html"}) {
    auto r = serve_asset(EMBEDDED_ASSETS, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->key, "/index.html") << path;
    EXPECT_EQ(r->body, entry->body) << path;
  }
  auto png = serve_asset(EMBEDDED_ASSETS, "/logo/icon.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content_type, "image/png");
  // The eight bytes are the PNG signature, which shows that the image comes out intact.
  EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The trailing slash is ignored here; the fallback would have answered with an html type.
  auto svg = serve_asset(EMBEDDED_ASSETS, "/favicon.svg/");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->content_type, "image/svg+xml");

  // Without an entry document even the fallback fails.
  PageAssetTable empty{+[](std::string_view) -> const EmbeddedAsset* { return nullptr; }, {}};
  // The lookup of this table finds nothing, so the entry document is missing too. The error gives
  // the path without its leading slash.
  auto missing = serve_asset(empty, "/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: x");
  const unsigned char garbage[] = {0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

}  // namespace
}  // namespace kvr::shell
