/*
 * Checks the shell's data and rules without starting a shell: the invoke key encoding, the context
 * built from the embedded assets, and the access decisions made from that context. One context is
 * built on first use and shared read-only by the tests that need it. The access cases run against
 * its real grant list, so changing a granted permission can alter both the exact counts and the
 * table of admitted commands.
 */
#include "shell/access.h"
#include "shell/context.h"
#include "shell/invoke_key.h"

#include <gtest/gtest.h>

#include <set>

namespace kvr::shell {
namespace {

// Later checks compare addresses inside this object, so it must return the same instance on every
// call. The dereference assumes that the build succeeded.
const AppContext& ctx() {
  static const AppContext c = *build_app_context(&EMBEDDED_ASSETS);
  return c;
}

TEST(InvokeKey, UrlSafeBase64AndFreshEachTime) {
  // 16 bytes are 128 bits. At 6 bits a character, 21 characters hold 126 and a 22nd holds the last
  // 2, with no padding sign added.
  std::array<std::uint8_t, 16> zero{};
  EXPECT_EQ(invoke_key_from_bytes(zero), "AAAAAAAAAAAAAAAAAAAAAA");
  // 21 groups of six set bits give underscores. The 2 bits left over are shifted up by four,
  // making 48, which is the letter w.
  std::array<std::uint8_t, 16> high{};
  high.fill(0xFF);
  EXPECT_EQ(invoke_key_from_bytes(high), "_____________________w");
  const std::array<std::uint8_t, 16> mixed = {0xfb, 0xef, 0xbe, 0x00, 0x10, 0x83, 0x10, 0x51,
                                              0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f, 0x41};
  EXPECT_EQ(invoke_key_from_bytes(mixed), "----ABCDEFGHIJKLMNOPQQ");

  auto a = make_invoke_key(), b = make_invoke_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& k : {*a, *b}) {
    EXPECT_EQ(k.size(), 22u);
    // A result of npos means that no character falls outside the alphabet.
    EXPECT_EQ(k.find_first_not_of(kInvokeKeyAlphabet), std::string::npos) << k;
  }
  // Nothing a URL or an HTTP library would escape or decode.
  EXPECT_EQ(kInvokeKeyAlphabet.find_first_of("%<>#&+=/ "), std::string_view::npos);
}

TEST(AppContext, ConfigurationAndPackage) {
  const auto& c = ctx();
  ASSERT_EQ(c.config.windows.size(), 1u);
  const auto& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Trevaqo");
  EXPECT_EQ(w.width, 1400);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1200);
  EXPECT_EQ(w.min_height, 800);
  // An absent value means no maximum is set, which differs from a maximum of zero.
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_TRUE(w.center);
  EXPECT_EQ(c.config.identifier, "com.brivok.kvr-desk");
  EXPECT_EQ(c.config.dev_url.port, 1430);
  EXPECT_EQ(c.package.version.major, 0u);
  EXPECT_EQ(c.package.version.minor, 3u);
  EXPECT_EQ(c.package.version.patch, 4u);
  EXPECT_TRUE(c.package.version.pre.empty() && c.package.version.build.empty());
  // At four bytes a pixel, 4096 bytes are 1024 pixels.
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
  // Parsing is strict: all three numbers are required, and a leading zero as in 01 is refused.
  EXPECT_FALSE(parse_semver("1.2").has_value());
  EXPECT_FALSE(parse_semver("01.2.3").has_value());
  // The hyphen opens the pre-release part and the plus sign ends it, giving rc.1 and b5 without
  // their separators.
  auto v = parse_semver("1.2.3-rc.1+b5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "b5");
}

TEST(AppContext, ManifestsResolveToTheGrantedKeys) {
  const auto& c = ctx();
  // Order counts in this comparison, so the expected list must follow the iteration order of the
  // manifests.
  std::vector<std::string> keys;
  for (const auto& [k, _] : c.manifests) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window", "dialog", "fs", "http", "opener", "store"}));
  // The bare "core" manifest is in the key list above but has no permission count here.
  const std::map<std::string, std::size_t> permission_counts = {
      {"core:app", 30}, {"core:event", 8}, {"core:image", 10}, {"core:menu", 44}, {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 24}, {"core:webview", 36}, {"core:window", 156},
      {"dialog", 10}, {"fs", 140}, {"http", 10}, {"opener", 7}, {"store", 28}};
  for (const auto& [k, n] : permission_counts) EXPECT_EQ(c.manifests.at(k).permissions.size(), n) << k;
  EXPECT_EQ(c.manifests.at("fs").sets.size(), 151u);
  EXPECT_EQ(c.manifests.at("fs").permissions.at("scope-app").scope_allow->size(), 10u);

  const auto& list = c.access;
  // Equals the sum of the per-plugin counts below, so a new grant means changing both places.
  EXPECT_EQ(list.allowed.size(), 122u);
  EXPECT_TRUE(list.denied.empty());
  std::map<std::string, std::size_t> per_group;
  for (const auto& [key, grants] : list.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    // Holds in both directions: http commands must carry a scope id, and no other command may.
    EXPECT_EQ(grants[0].scope_id.has_value(), key.starts_with("plugin:http|")) << key;
    // Groups by the part between "plugin:" and the bar, so plugin:http|fetch counts under http.
    // The dialog plugin has a manifest but no group, since none of its commands is granted.
    per_group[std::string(split_plugin_key(key)->first)]++;
  }
  EXPECT_EQ(per_group, (std::map<std::string, std::size_t>{{"app", 8}, {"event", 4}, {"fs", 9}, {"http", 5},
                                                           {"image", 5}, {"menu", 22}, {"opener", 2},
                                                           {"path", 8}, {"resources", 1}, {"store", 14},
                                                           {"tray", 12}, {"webview", 4}, {"window", 28}}));
  // The ids are fixed per command, so a change in how they are handed out shows up here.
  const std::map<std::string, std::uint64_t> ids = {{"plugin:http|fetch", 1}, {"plugin:http|fetch_cancel", 2},
                                                    {"plugin:http|fetch_send", 3}, {"plugin:http|fetch_read_body", 4},
                                                    {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [k, id] : ids) EXPECT_EQ(list.allowed.at(k)[0].scope_id, id) << k;
  std::vector<std::uint64_t> scope_keys, cache_keys;
  for (const auto& [id, s] : list.command_scopes) {
    scope_keys.push_back(id);
    EXPECT_EQ(s.allow.size(), 7u);
    EXPECT_TRUE(s.deny.empty());
  }
  for (const auto& [id, _] : c.command_scope_caches) cache_keys.push_back(id);
  EXPECT_EQ(scope_keys, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Each command scope needs a cache under the same id, with none missing and none left over.
  EXPECT_EQ(cache_keys, scope_keys);
  // The fs and opener scopes are stored per plugin, unlike the http scopes, which are stored per
  // command id.
  EXPECT_EQ(list.plugin_scopes.at("fs").allow.size(), 12u);
  EXPECT_EQ(list.plugin_scopes.at("opener").allow[1], (nlohmann::json{{"url", "tel:*"}}));
}

TEST(AccessCheck, AdmitsExactlyTheGrants) {
  // The default caller stands for the main window's own page; the refused callers at the end
  // differ from it in label or in the final flag.
  const Caller main_page;
  struct Case {
    std::string key;
    bool admitted;
  } cases[] = {
      {"db_list_tickets", true},                   // backend commands: not the list's business
      {"plugin:fs|read_dir", true},
      {"plugin:fs|exists", true},
      {"plugin:fs|scope-app-index", true},         // passes the list, reaches no command
      {"plugin:fs|write_text_file", false},
      {"plugin:fs|remove", false},
      {"plugin:window|title", true},
      {"plugin:window|set_title", false},
      {"plugin:dialog|message", false},            // registered, never granted
      {"plugin:dialog|open", false},
      {"plugin:dialog|save", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:store|set", true},
      {"plugin:http|fetch_send", true},
      {"plugin:app|trellis_version", true},
      {"plugin:app|app_hide", false},
      {"plugin:FS|read_dir", false},               // keys compare exactly
      {"plugin:fs|", false},
      {"plugin:nope|x", false},
  };
  for (const auto& c : cases) {
    auto r = check_access(ctx().access, c.key, main_page);
    EXPECT_EQ(r.has_value(), c.admitted) << c.key;
    if (!c.admitted) {
      // The message repeats the key exactly as given, including keys that name no real plugin.
      EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
  auto fetch = check_access(ctx().access, "plugin:http|fetch_send", main_page);
  ASSERT_TRUE(fetch && fetch->command_scope);
  EXPECT_EQ(fetch->scope_id, 3u);
  auto read = check_access(ctx().access, "plugin:fs|read_file", main_page);
  ASSERT_TRUE(read);
  // Compares addresses, not contents: the result points into the access list, so that list must
  // outlive it.
  EXPECT_EQ(read->plugin_scope, &ctx().access.plugin_scopes.at("fs"));
  // Null here means that the command has no scope of its own, leaving only the plugin's scope.
  EXPECT_EQ(read->command_scope, nullptr);

  // Another window or another origin gets nothing, backend commands included.
  for (const Caller& other : {Caller{"settings", "settings", true}, Caller{"main", "main", false}}) {
    // The backend command was admitted for the main page above, so the caller has to be checked
    // before backend names are let through.
    for (const char* key : {"plugin:fs|read_dir", "db_list_tickets"}) {
      EXPECT_FALSE(check_access(ctx().access, key, other).has_value()) << key;
    }
  }
}

TEST(LabelPattern, Wildcards) {
  // A pattern must cover the whole label, so "main" matches neither "main2" nor "mai". A star
  // takes any run of characters: in "m*n" it takes "ai" from "main", but "mainx" fails because n
  // must come last. The run may be empty, so "**" matches an empty label.
  struct Case {
    std::string pattern, label;
    bool match;
  } cases[] = {{"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},
               {"*", "anything", true},  {"ma*", "main", true},    {"*in", "main", true},
               {"m*n", "main", true},    {"m*n", "mainx", false},  {"**", "", true}};
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
  // Brackets are refused when the pattern is compiled rather than being matched as plain
  // characters.
  EXPECT_FALSE(LabelPattern::compile("ma[in]").has_value());
}

}  // namespace
}  // namespace kvr::shell
