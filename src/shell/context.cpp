/*
 * Builds the application context the shell starts from: window and bundle settings, permission
 * manifests, the access list for window "main", its scopes, and the icon. build_app_context drives
 * the rest: it builds the manifests, resolves their default sets into granted commands, then
 * attaches URL and path scopes to those grants. The numeric scope ids handed out while resolving
 * must match the ids that build_app_context fills with HTTP scopes. Small parsers for label
 * patterns, URLs and versions report failure through std::expected, and the first failure ends the
 * build.
 */
#include "shell/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kvr::shell {

// ---- label patterns ---------------------------------------------------------

std::expected<LabelPattern, std::string> LabelPattern::compile(std::string text) {
  // Splits the text at each run of "*" into literal pieces and records separately whether a star
  // opens or closes it. "a*b" gives the pieces "a" and "b" with neither flag set; "*-x" gives the
  // single piece "-x" with the leading flag.
  LabelPattern p;
  p.text_ = text;
  std::string lit;
  bool last_star = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      // Adjacent stars count as one, so "a**b" compiles like "a*b". Without this check the second
      // star would push an empty piece.
      if (!last_star) {
        // Nothing has been collected yet, so this star opens the pattern and there is no piece to
        // store. Any later star closes the piece in front of it.
        if (p.literals_.empty() && lit.empty()) p.leading_star_ = true;
        else p.literals_.push_back(lit);
        lit.clear();
      }
      last_star = true;
      continue;
    }
    // Other glob syntax is refused rather than taken literally, so a pattern such as "win[12]"
    // fails here instead of quietly matching just that exact text.
    if (c == '[' || c == ']' || c == '?' || c == '{' || c == '}') {
      return std::unexpected(fmt::format("unsupported glob character '{}' in pattern {}", c, text));
    }
    last_star = false;
    lit.push_back(c);
  }
  // Without a closing star the remaining text is the last piece, even when empty: the empty
  // pattern compiles to one empty piece and matches just the empty label. A lone "*" stores no
  // piece and sets both flags.
  if (last_star) p.trailing_star_ = true;
  else p.literals_.push_back(lit);
  return p;
}

// Walks the pieces from left to right, with pos marking the end of the label text already used. A
// first piece without a leading star is tied to the start, a last piece without a trailing star to
// the end, and those between may float. For "a*b*c" and "aXbYc", pos goes 1, then 3, and the tail
// "c" fits.
bool LabelPattern::matches(std::string_view label) const {
  // literals_ are the fixed pieces between wildcards, in order.
  if (literals_.empty()) return leading_star_ || trailing_star_ || label.empty();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < literals_.size(); ++i) {
    const std::string& lit = literals_[i];
    const bool first = i == 0, last = i + 1 == literals_.size();
    if (first && !leading_star_) {
      // substr clamps to the label's length, so a label shorter than the piece compares unequal
      // instead of reading past its end.
      if (label.substr(0, lit.size()) != lit) return false;
      pos = lit.size();
      // A pattern with no star at all has one piece that is both first and last, so it must cover
      // the whole label: "main" does not match "main2".
      if (last && !trailing_star_) return pos == label.size();
      continue;
    }
    if (last && !trailing_star_) {
      // The tail may not overlap text an earlier piece has used. "ab*ba" must reject "aba": pos is
      // 2, and 2 + 2 exceeds the length 3. This also keeps the subtraction below from wrapping
      // around.
      if (label.size() < pos + lit.size()) return false;
      return label.substr(label.size() - lit.size()) == lit;
    }
    // Taking the earliest occurrence leaves the most text for the pieces that follow, so no
    // backtracking is needed.
    auto f = label.find(lit, pos);
    if (f == std::string_view::npos) return false;
    pos = f + lit.size();
  }
  return true;
}

// ---- versions and URLs --------------------------------------------------------

namespace {

// Parses a whole string as an unsigned decimal number; `what` just names the part in the error
// text. Shared by the version parser and the URL port, which replaces the message with its own.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the ptr check is what rejects
  // "12a". Overflow beyond 64 bits arrives through ec, and signs are refused. A leading zero is
  // refused too, though "0" itself passes.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || (s.size() > 1 && s[0] == '0')) {
    return std::unexpected(fmt::format("invalid {} in version: {}", what, s));
  }
  return v;
}

std::expected<ParsedUrl, std::string> parse_simple_url(std::string_view text) {
  ParsedUrl u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("invalid URL: {}", text));
  u.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 3);
  auto slash = rest.find('/');
  // With no slash, npos makes substr take all that remains as the authority, and the path becomes
  // "/".
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto pc = authority.rfind(':');
  if (pc != std::string_view::npos) {
    u.host = authority.substr(0, pc);
    auto port = parse_number(authority.substr(pc + 1), "port");
    // The range check must come before the cast to int. A colon with nothing after it fails as
    // well, because parse_number refuses empty text.
    if (!port || *port > 65535) return std::unexpected(fmt::format("invalid URL port: {}", text));
    u.port = static_cast<int>(*port);
  } else {
    u.host = authority;
    // Without an explicit port, https gets 443 and any other scheme gets 80.
    u.port = u.scheme == "https" ? 443 : 80;
  }
  if (u.host.empty()) return std::unexpected(fmt::format("invalid URL host: {}", text));
  return u;
}

}  // namespace

// Peels the optional suffixes off the end, then needs exactly three dot-separated numbers.
// "1.2.3-rc.1+b7" yields 1, 2, 3, pre "rc.1" and build "b7". The suffixes are stored without
// checking their characters.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part has to go first, because it may contain a dash: in "1.2.3+a-b" the dash belongs
  // to the build and must not start a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::unexpected(fmt::format("invalid version: {}", text));
    }
    auto n = parse_number(core.substr(0, dot), "number");
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

// ---- manifests ----------------------------------------------------------------

namespace {

using Names = std::vector<std::string>;

// Command names use underscores while permission ids use hyphens, so "read_dir" becomes the
// "read-dir" of "allow-read-dir". The ids written out by hand in the default sets must follow the
// same form to be found.
std::string hyphenate(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// The shell's own version command.
std::string shell_version_command() { return std::string(kShellName) + "_version"; }

// Gives each command a pair of permissions, one allowing and one denying just that command, with
// no scope. Assignment replaces an entry of the same id, so special cases must be set after this
// call.
void add_command_permissions(Manifest& m, const Names& commands) {
  for (const auto& c : commands) {
    m.permissions["allow-" + hyphenate(c)] = Permission{"allow-" + hyphenate(c), {c}, {}, std::nullopt};
    m.permissions["deny-" + hyphenate(c)] = Permission{"deny-" + hyphenate(c), {}, {c}, std::nullopt};
  }
}

Manifest simple_manifest(const Names& commands, const Names& default_members) {
  Manifest m;
  add_command_permissions(m, commands);
  m.default_set = PermissionSet{"default", "", default_members};
  return m;
}

// Keeps the order of its input. That matters for "http", where the position in the default set
// decides the scope id.
Names allow_all(const Names& commands) {
  Names out;
  for (const auto& c : commands) out.push_back("allow-" + hyphenate(c));
  return out;
}

nlohmann::json path_entry(std::string p) { return nlohmann::json{{"path", std::move(p)}}; }
nlohmann::json url_entry(std::string u) { return nlohmann::json{{"url", std::move(u)}}; }

// Builds the file system manifest in layers: permissions per command, named groups of commands,
// path scopes per base directory, and sets that pair a group with a scope.
Manifest fs_manifest() {
  const Names commands = {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir",
                          "open", "read", "read_dir", "read_file", "read_text_file",
                          "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
                          "seek", "size", "start_accessing_security_scoped_resource", "stat",
                          "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch",
                          "write", "write_file", "write_text_file"};
  Manifest m;
  add_command_permissions(m, commands);
  // These two allow more than the command they are named after: reading lines also needs the call
  // for the next line, and writing a file also needs open and write. They change entries made just
  // above, so they must stay after add_command_permissions.
  m.permissions["allow-read-text-file-lines"].allow = {"read_text_file_lines", "read_text_file_lines_next"};
  m.permissions["allow-write-file"].allow = {"write_file", "open", "write"};

  // Adds a permission that allows several commands under one id and carries no scope. The id is
  // copied into the permission because it also serves as the map key.
  auto grouped = [&](std::string id, Names allow) {
    m.permissions[id] = Permission{id, std::move(allow), {}, std::nullopt};
  };
  grouped("read-all", {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                       "unwatch"});
  grouped("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                         "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
  grouped("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  grouped("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  const Names write_files = {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                             "write_file", "write_text_file"};
  // "write-all" is "write-files" plus mkdir. Deriving it from the same list keeps the two in step
  // when a write command is added.
  Names write_all = {"mkdir"};
  write_all.insert(write_all.end(), write_files.begin(), write_files.end());
  grouped("write-all", write_all);
  grouped("write-files", write_files);
  grouped("create-app-specific-dirs", {"mkdir", "scope-app-index"});
  grouped("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file",
                                               "read_text_file_lines", "read_text_file_lines_next",
                                               "exists", "scope-app-recursive"});
  for (const char* id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) grouped(id, {});

  const Names dirs = {"app", "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio",
                      "cache", "config", "data", "desktop", "document", "download", "exe", "font",
                      "home", "localdata", "log", "picture", "public", "resource", "runtime", "temp",
                      "template", "video"};
  for (const auto& d : dirs) {
    Names vars;
    // "app" stands for five application directories at once; any other name maps to one variable,
    // its upper-case form after "$", so "appdata" becomes "$APPDATA".
    if (d == "app") {
      vars = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    } else {
      std::string v = "$" + d;
      // Taking the character as unsigned char matters because toupper is undefined for negative
      // values.
      std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
      vars = {v};
    }
    std::vector<nlohmann::json> plain, index, recursive;
    for (const auto& v : vars) {
      plain.push_back(path_entry(v));
      plain.push_back(path_entry(v + "/*"));
      index.push_back(path_entry(v));
      recursive.push_back(path_entry(v));
      recursive.push_back(path_entry(v + "/**"));
    }
    m.permissions["scope-" + d] = Permission{"scope-" + d, {}, {}, plain};
    m.permissions["scope-" + d + "-index"] = Permission{"scope-" + d + "-index", {}, {}, index};
    m.permissions["scope-" + d + "-recursive"] = Permission{"scope-" + d + "-recursive", {}, {}, recursive};
    // Each set joins a command group with a path scope, so granting "allow-home-read" brings both
    // "read-all" and "scope-home". The meta sets use the index scope where the read and write sets
    // use the plain one.
    auto set = [&](std::string id, std::string a, std::string b) {
      m.sets[id] = PermissionSet{id, "", {std::move(a), std::move(b)}};
    };
    set("allow-" + d + "-meta", "read-meta", "scope-" + d + "-index");
    set("allow-" + d + "-meta-recursive", "read-meta", "scope-" + d + "-recursive");
    set("allow-" + d + "-read", "read-all", "scope-" + d);
    set("allow-" + d + "-read-recursive", "read-all", "scope-" + d + "-recursive");
    set("allow-" + d + "-write", "write-all", "scope-" + d);
    set("allow-" + d + "-write-recursive", "write-all", "scope-" + d + "-recursive");
  }
  m.sets["deny-default"] = PermissionSet{"deny-default", "", {"deny-webview-data-linux", "deny-webview-data-windows"}};
  m.default_set = PermissionSet{"default", "", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}};
  return m;
}

// Builds the manifests by key. Being listed here grants nothing: resolve_access_list picks the
// manifests whose default sets count, and "dialog" is not among them.
std::map<std::string, Manifest> build_manifests() {
  std::map<std::string, Manifest> out;
  // Unlike the other default sets, this one names the default sets of other manifests.
  // resolve_access_list turns its members into manifest keys, so each must have an entry below or
  // the lookup there throws.
  out["core"].default_set = PermissionSet{
      "default", "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
       "core:tray:default"}};

  // The command name depends on kShellName, so its permission id in the default set is derived
  // through hyphenate rather than written out.
  const std::string sv = shell_version_command();
  out["core:app"] = simple_manifest(
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
       "set_dock_visibility", "supports_multiple_windows", "version", sv},
      {"allow-version", "allow-name", "allow-" + hyphenate(sv), "allow-identifier", "allow-bundle-type",
       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});
  out["core:event"] = simple_manifest({"emit", "emit_to", "listen", "unlisten"},
                                      {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});
  out["core:image"] = simple_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                      allow_all({"new", "from_bytes", "from_path", "rgba", "size"}));
  out["core:menu"] = simple_manifest(
      {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
       "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
       "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
       "set_text", "text"},
      allow_all({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                 "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                 "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                 "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}));
  out["core:path"] = simple_manifest(
      {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
      allow_all({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                 "is_absolute"}));
  out["core:resources"] = simple_manifest({"close"}, {"allow-close"});
  out["core:tray"] = simple_manifest(
      {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
       "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
       "set_visible"},
      allow_all({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                 "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                 "set_show_menu_on_left_click"}));
  out["core:webview"] = simple_manifest(
      {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
       "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
       "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
       "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
       "webview_size"},
      allow_all({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  out["core:window"] = simple_manifest(
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
       "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
       "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
       "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
       "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
       "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
       "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
       "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
       "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
       "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
       "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon",
       "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
       "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
       "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
       "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
      allow_all({"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                 "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
                 "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                 "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
                 "monitor_from_point", "available_monitors", "cursor_position", "theme",
                 "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}));

  Manifest dialog = simple_manifest({"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // ask and confirm are no commands of their own here: both permissions, and their deny forms, act
  // on "message".
  dialog.permissions["allow-ask"] = Permission{"allow-ask", {"message"}, {}, std::nullopt};
  dialog.permissions["allow-confirm"] = Permission{"allow-confirm", {"message"}, {}, std::nullopt};
  dialog.permissions["deny-ask"] = Permission{"deny-ask", {}, {"message"}, std::nullopt};
  dialog.permissions["deny-confirm"] = Permission{"deny-confirm", {}, {"message"}, std::nullopt};
  out["dialog"] = std::move(dialog);

  out["fs"] = fs_manifest();
  out["http"] = simple_manifest({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
                                allow_all({"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                           "fetch_cancel_body"}));
  Manifest opener = simple_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                                    {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // The default set above already names this id, but it belongs to no command and so must be added
  // by hand. It carries URL entries and no commands; build_app_context reads those entries
  // directly and relies on them being set.
  opener.permissions["allow-default-urls"] =
      Permission{"allow-default-urls", {}, {},
                 std::vector<nlohmann::json>{url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                             url_entry("https://*")}};
  out["opener"] = std::move(opener);
  out["store"] = simple_manifest(
      {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
       "save", "set", "values"},
      allow_all({"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
                 "entries", "length", "reload", "save"}));
  return out;
}

// The group of a manifest key in command keys: "core:app" -> "app", "fs" -> "fs".
std::string group_of(const std::string& manifest_key) {
  // rfind with start 0 can match just at the beginning, which makes it a prefix test; 5 is the
  // length of "core:".
  return manifest_key.rfind("core:", 0) == 0 ? manifest_key.substr(5) : manifest_key;
}

// Expands a permission or set identifier of one manifest into commands.
void expand(const Manifest& m, const std::string& id, Names& commands, int depth = 0) {
  // Bounds the recursion, so sets that contain each other end instead of looping. Deeper members
  // are dropped without an error, as are ids found in neither map.
  if (depth > 8) return;
  if (auto s = m.sets.find(id); s != m.sets.end()) {
    for (const auto& member : s->second.members) expand(m, member, commands, depth + 1);
    return;
  }
  if (auto p = m.permissions.find(id); p != m.permissions.end()) {
    // Just the allow list is collected. A permission that only denies or only carries a scope adds
    // no command.
    for (const auto& c : p->second.allow) commands.push_back(c);
  }
}

// What window "main" is granted: the default sets of "core" (through the nine
// core defaults), "fs", "http", "opener" and "store", resolved against the
// manifests. The HTTP scope ids follow the order of the HTTP default set.
std::expected<AccessList, std::string> resolve_access_list(const std::map<std::string, Manifest>& manifests) {
  // Works in two passes: first collect command keys with their optional scope ids, then turn each
  // key into one local grant for "main". A manifest key that is absent makes at() throw instead of
  // returning an error.
  AccessList list;
  Names granted_manifests;
  for (const auto& member : manifests.at("core").default_set.members) {
    granted_manifests.push_back(member.substr(0, member.rfind(':')));  // "core:path:default" -> "core:path"
  }
  for (const char* k : {"fs", "http", "opener", "store"}) granted_manifests.push_back(k);

  // The map drops duplicates, which do occur: several fs commands could be reached through more
  // than one member. emplace keeps the first id stored for a key.
  std::map<std::string, std::optional<std::uint64_t>> keys;
  for (const auto& mk : granted_manifests) {
    const Manifest& m = manifests.at(mk);
    std::uint64_t next_scope_id = 1;
    for (const auto& member : m.default_set.members) {
      Names commands;
      expand(m, member, commands);
      for (const auto& c : commands) {
        std::optional<std::uint64_t> id;
        // HTTP commands are numbered from 1 in default-set order: fetch 1, fetch_cancel 2,
        // fetch_send 3, fetch_read_body 4, fetch_cancel_body 5. Reordering that set changes the
        // ids. Commands of other manifests get none.
        if (mk == "http") id = next_scope_id++;
        keys.emplace("plugin:" + group_of(mk) + "|" + c, id);
      }
    }
  }
  for (const auto& [key, scope_id] : keys) {
    // Compiled anew for each key because the pattern is moved into that key's grant.
    auto pattern = LabelPattern::compile("main");
    if (!pattern) return std::unexpected("called `Result::unwrap()` on an `Err` value: " + pattern.error());
    CommandGrant g;
    g.scope_id = scope_id;
    g.windows.push_back(std::move(*pattern));
    g.origin = GrantOrigin::Local;
    list.allowed[key] = {std::move(g)};
  }
  list.denied.clear();
  return list;
}

// Lists the URL patterns the HTTP commands get as their scope. The settings are inserted as they
// stand, so they must be bare hosts with no scheme or port.
AccessScope http_scope(const ScopeSettings& s) {
  AccessScope scope;
  // The literals are wrapped in std::string because a braced list in a range-for needs elements of
  // one type.
  for (std::string u : {"http://" + s.service_address + ":3000/**", "http://" + s.second_domain_admin + ":3000/**",
                        "https://" + s.main_domain_admin + "/**", "https://" + s.main_domain + "/**",
                        "https://" + s.main_domain_www + "/**", std::string("http://localhost:3000/**"),
                        std::string("http://127.0.0.1:3000/**")}) {
    scope.allow.push_back(url_entry(u));
  }
  return scope;
}

AccessScope fs_scope(const ScopeSettings& s) {
  AccessScope scope;
  for (const std::string& folder : {std::string("$HOME/.kvr-desk"), s.dev_attachments, s.dev_data,
                                    std::string("$HOME/Desktop"), std::string("$HOME/Documents"),
                                    std::string("$HOME/Downloads")}) {
    scope.allow.push_back(path_entry(folder));
    scope.allow.push_back(path_entry(folder + "/**"));
  }
  return scope;
}

// A 32x32 RGBA icon: the product's green rounded square with a white "T".
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Zero-filled, so the pixels skipped below keep alpha 0 and stay transparent.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Four bytes per pixel, row by row: x = 8, y = 8 starts at (8 * 32 + 8) * 4 = 1056.
      const int i = (y * 32 + x) * 4;
      // Cuts a 3 by 3 block from each corner, columns and rows 0 to 2 and 29 to 31, which gives
      // the rounded look.
      const bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
      // The bar covers rows 8 to 11 and columns 8 to 23; the stem covers columns 14 to 17 down to
      // row 24. They share row 11, so there is no gap.
      const bool tee = (y >= 8 && y <= 11 && x >= 8 && x <= 23) || (x >= 14 && x <= 17 && y >= 11 && y <= 24);
      if (corner) continue;
      px[i] = tee ? 255 : 11;
      px[i + 1] = tee ? 255 : 110;
      px[i + 2] = tee ? 255 : 79;
      px[i + 3] = 255;
    }
  }
  return px;
}
// Computed at compile time, so building a context does no drawing.
constexpr auto kIconPixels = make_icon();

}  // namespace

// Fills the context in dependency order: manifests, then the access list resolved from them, then
// scopes, then one cache per scope id. An error is returned as text and no partly built context
// escapes.
std::expected<AppContext, std::string> build_app_context(const PageAssetTable* assets,
                                                         const ScopeSettings& settings) {
  AppContext ctx;
  ShellConfiguration& c = ctx.config;
  c.product_name = "Trevaqo";
  c.main_binary_name = "kvr-desk";
  c.version = "0.3.4";
  c.identifier = "com.brivok.kvr-desk";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = c.product_name;
  w.width = 1400;
  w.height = 900;
  w.min_width = 1200;
  w.min_height = 800;
  w.center = true;
  w.hidden_title = true;
  c.windows.push_back(w);
  c.capabilities = {"default"};
  auto dev = parse_simple_url("http://localhost:1430/");
  if (!dev) return std::unexpected("called `Result::unwrap()` on an `Err` value: " + dev.error());
  c.dev_url = *dev;
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.linux_release = "1";
  c.macos_minimum_system_version = "10.13";
  c.ios_minimum_system_version = "14.0";
  c.android_min_sdk = 24;

  // Parsed before the heavier steps so that a malformed version string ends the build early; the
  // result goes into the package details below.
  auto version = parse_semver(c.version);
  if (!version) return std::unexpected("called `Result::unwrap()` on an `Err` value: " + version.error());

  ctx.manifests = build_manifests();
  auto access = resolve_access_list(ctx.manifests);
  if (!access) return std::unexpected(access.error());
  ctx.access = std::move(*access);
  // Covers the ids resolve_access_list gives the five HTTP commands. If the HTTP default set grows
  // or shrinks, this bound must change with it, or a grant would point at an id with no scope. All
  // five get the same entries.
  for (std::uint64_t id = 1; id <= 5; ++id) ctx.access.command_scopes[id] = http_scope(settings);
  ctx.access.plugin_scopes["fs"] = fs_scope(settings);
  // The dereference needs scope_allow to hold a value, which build_manifests ensures for this
  // permission.
  ctx.access.plugin_scopes["opener"] = AccessScope{*ctx.manifests["opener"].permissions["allow-default-urls"].scope_allow, {}};

  for (const auto& [key, grants] : ctx.access.allowed) {
    for (const auto& g : grants) {
      // Grants without a scope id are skipped, so the caches end up with ids 1 to 5, each starting
      // as an empty JSON object.
      if (g.scope_id) ctx.command_scope_caches[*g.scope_id] = nlohmann::json::object();
    }
  }
  ctx.package = PackageDetails{c.product_name, *version, "Brivok", "出行票据管理工具", "kvr-desk"};
  ctx.default_icon = WindowIcon{kIconPixels, 32, 32};
  // Passed on as given; nothing here reads the table or checks it for null.
  ctx.assets = assets;
  return ctx;
}

}  // namespace kvr::shell
