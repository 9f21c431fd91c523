/*
 * These tests check the rules that decide whether a URL or a file path may be used, calling the
 * matching functions directly without a shell. URL patterns are tried on their own first, then in
 * a scope with an allow list and a deny list, followed by the rule for unencrypted transport. The
 * path tests need real folders and links, because a requested path is resolved on disk before it
 * is compared with a pattern. The fixture builds that tree, and its home folder is passed in as an
 * argument and not read from the environment.
 */
#include "shell/http_policy.h"
#include "shell/scope.h"

#include <gtest/gtest.h>

#include "shell/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kvr::shell {
namespace {

namespace fs = std::filesystem;

TEST(UrlScope, MatchesSchemeHostPortAndRefusesUserInfo) {
  struct Case {
    std::string pattern, url;
    bool match;
  } cases[] = {
      {"https://brivok.example/**", "https://brivok.example/api/v1?x=1", true},
      {"https://brivok.example/**", "https://brivok.example", true},
      {"https://brivok.example/**", "https://BRIVOK.example/api", true},          // host without case
      {"https://brivok.example/**", "HTTPS://brivok.example/api", true},          // scheme without case
      {"https://brivok.example/**", "http://brivok.example/api", false},          // scheme
      {"https://brivok.example/**", "https://brivok.example:8443/api", false},    // port
      {"https://brivok.example/**", "https://brivok.example:443/api", true},      // the default port
      {"https://brivok.example/**", "https://brivok.example.evil.test/", false},
      {"https://brivok.example/**", "https://evil.test/brivok.example/", false},
      {"https://brivok.example/**", "https://user:pw@brivok.example/", false},     // user info
      {"https://brivok.example/**", "https://brivok.example@evil.test/", false},
      {"https://brivok.example/**", "https://brivok.example%2eevil.test/", false},
      {"http://127.0.0.1:3000/**", "http://127.0.0.1:3000/a/../b", true},
      {"http://127.0.0.1:3000/**", "http://127.0.0.1/a", false},
      {"http://127.0.0.1:3000/**", "http://127.0.0.1:30000/a", false},
      {"http://localhost:3000/**", "http://localhost:3000/", true},
      {"mailto:*", "mailto:someone@example.org", true},
      {"mailto:*", "MAILTO:someone@example.org", true},
      {"tel:*", "tel:+861012345678", true},
      {"tel:*", "telnet://host", false},
      {"https://*", "https://any.example/x", true},
      {"https://*", "https://u@any.example/x", false},
      {"https://*", "javascript:alert(1)", false},
      {"https://*", "file:///etc/passwd", false},
      {"https://*", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;

  // The first list allows and the second denies. The blocked host matches both, and the denial
  // wins.
  AccessScope scope{{{{"url", "https://*"}}}, {{{"url", "https://blocked.example/**"}}}};
  EXPECT_TRUE(scope_admits_url(scope, "https://ok.example/"));
  EXPECT_FALSE(scope_admits_url(scope, "https://blocked.example/x"));
}

// The second argument set to true lifts the loopback limit for plain http, as the same address
// with false and with true shows. It does not admit other schemes: ftp stays refused even for
// 127.0.0.1.
TEST(UrlScope, PlainHttpOnlyForLoopback) {
  EXPECT_TRUE(fetch_transport_allowed("https://brivok.example/", false));
  EXPECT_TRUE(fetch_transport_allowed("http://127.0.0.1:3000/", false));
  EXPECT_TRUE(fetch_transport_allowed("http://localhost:3000/", false));
  EXPECT_FALSE(fetch_transport_allowed("http://203.0.113.17:3000/", false));
  // The host is a name that merely begins with the digits of the loopback address, so the whole
  // host has to be compared.
  EXPECT_FALSE(fetch_transport_allowed("http://127.0.0.1.evil.test:3000/", false));
  EXPECT_TRUE(fetch_transport_allowed("http://203.0.113.17:3000/", true));
  EXPECT_FALSE(fetch_transport_allowed("ftp://127.0.0.1/", true));
}

class PathScope : public ::testing::Test {
 protected:
  // Two links test both directions: "link" sits inside Documents and leads out, while "docs-alias"
  // sits outside and leads in. What counts is where a path ends up, not where its text begins.
  void SetUp() override {
    root_ = testing::make_temp_dir("kvr-shell-scope");
    home_ = root_ / "home";
    fs::create_directories(home_ / "Documents" / "sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(home_ / "Documents" / "a.txt") << "a";
    std::ofstream(root_ / "outside" / "secret.txt") << "s";
    fs::create_directory_symlink(root_ / "outside", home_ / "Documents" / "link");
    fs::create_directory_symlink(home_ / "Documents", root_ / "docs-alias");
  }
  // remove_all() deletes a symbolic link itself and does not go into its target.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, home_;
};

TEST_F(PathScope, FollowsLinksAndRefusesDotDot) {
  const AccessScope scope{{{{"path", "$HOME/Documents"}}, {{"path", "$HOME/Documents/**"}}}, {}};
  const std::string docs = (home_ / "Documents").string();
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {docs, true},
      {docs + "/a.txt", true},
      {docs + "/sub/new-file", true},                 // not yet existing, below the folder
      {docs + "/link/secret.txt", false},             // a link leading outside
      {docs + "/../Documents/a.txt", false},          // ".." is refused outright
      {docs + "/./a.txt", true},
      {(home_ / "documents" / "a.txt").string(), false},  // letter case counts
      {(home_ / "Documents2").string(), false},
      {(root_ / "docs-alias" / "a.txt").string(), true},  // a link leading inside
      {"Documents/a.txt", false},                      // relative
      {"", false},
  };
  for (const auto& c : cases) {
    // Just the decision is compared here. EXPECT lets the remaining rows run after a mismatch, and
    // the path is printed to tell them apart.
    EXPECT_EQ(scope_admits_path(scope, c.path, home_).has_value(), c.admitted) << c.path;
  }
  auto resolved = scope_admits_path(scope, (root_ / "docs-alias" / "a.txt").string(), home_);
  ASSERT_TRUE(resolved);
  // A granted request yields the resolved path, so the caller receives the real file under
  // Documents and not the alias it asked for.
  EXPECT_EQ(*resolved, fs::canonical(home_ / "Documents" / "a.txt"));
}

TEST_F(PathScope, PatternKinds) {
  // path_matches() is given an already resolved path. The result is dereferenced unchecked, so a
  // path passed here must resolve; "sub/x" does so although no such file exists.
  const auto r = [&](const fs::path& p) { return *resolve_request_path(p.string()); };
  EXPECT_TRUE(path_matches("$HOME/Documents", r(home_ / "Documents"), home_));
  EXPECT_FALSE(path_matches("$HOME/Documents", r(home_ / "Documents" / "a.txt"), home_));
  EXPECT_TRUE(path_matches("$HOME/Documents/*", r(home_ / "Documents" / "a.txt"), home_));
  // A single "*" stands for one path component, so "a.txt" fits and "sub/x" does not. "**" also
  // crosses folders but needs at least one component, which is why Documents itself fails against
  // it below.
  EXPECT_FALSE(path_matches("$HOME/Documents/*", r(home_ / "Documents" / "sub" / "x"), home_));
  EXPECT_TRUE(path_matches("$HOME/Documents/**", r(home_ / "Documents" / "sub" / "x"), home_));
  EXPECT_FALSE(path_matches("$HOME/Documents/**", r(home_ / "Documents"), home_));
  EXPECT_FALSE(path_matches("$APPDATA/**", r(home_ / "Documents" / "a.txt"), home_));
  // A variable name is compared whole: "$HOMEX" is not "$HOME" followed by an "X".
  EXPECT_FALSE(path_matches("$HOMEX/**", r(home_ / "Documents" / "a.txt"), home_));
}

}  // namespace
}  // namespace kvr::shell
