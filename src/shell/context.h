// The generated application context: the fixed record the shell is given at
// start (configuration, window "main", permission manifests, the page's
// access list and scopes, package details, default icon, page assets).
#pragma once

#include "shell/assets.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvr::shell {

// A glob over window or web-view labels: "*" and "**" match any run of
// characters (labels hold no "/"), everything else matches itself.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> literals_;  // the text split at the wildcards
  bool leading_star_ = false, trailing_star_ = false;
};

struct ParsedUrl {
  std::string scheme, host;
  int port = 0;
  std::string path;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path into the embedded page assets
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool create = true, center = false, hidden_title = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, focus = true,
       visible = true, decorations = true, fullscreen = false, maximized = false, always_on_top = false;
};

struct ShellConfiguration {
  std::string product_name, main_binary_name, version, identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> capabilities;  // by name
  ParsedUrl dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string linux_release, macos_minimum_system_version, ios_minimum_system_version;
  int android_min_sdk = 0;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string_view authors, description, package_name;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow, deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct Manifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
};

enum class GrantOrigin { Local, Remote };

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantOrigin origin = GrantOrigin::Local;
  std::string remote_url_pattern;  // only for Remote
};

// Entries are {"url": pattern} or {"path": pattern}.
struct AccessScope {
  std::vector<nlohmann::json> allow, deny;
};

struct AccessList {
  std::map<std::string, std::vector<CommandGrant>> allowed, denied;
  std::map<std::uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> plugin_scopes;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // 4 bytes a pixel, refers to constant data
  std::uint32_t width = 0, height = 0;
};

struct AppContext {
  ShellConfiguration config;
  std::map<std::string, Manifest> manifests;
  AccessList access;
  std::map<std::uint64_t, nlohmann::json> command_scope_caches;
  nlohmann::json plugin_scope_cache = nlohmann::json::object();
  PackageDetails package;
  WindowIcon default_icon;
  const PageAssetTable* assets = nullptr;
};

// The shell's own name; its version command is "<name>_version".
inline constexpr std::string_view kShellName = "trellis";
inline constexpr std::string_view kShellVersion = "0.1.0";

// Settings of the scopes: the product's web service hosts and the two folders
// of a development checkout.
struct ScopeSettings {
  std::string service_address = "203.0.113.17";
  std::string second_domain_admin = "admin.brivok-cloud.example";
  std::string main_domain = "brivok.example";
  std::string main_domain_admin = "admin.brivok.example";
  std::string main_domain_www = "www.brivok.example";
  std::string dev_attachments = "$HOME/Documents/kvr-desk/.attachments";
  std::string dev_data = "$HOME/Documents/kvr-desk/desktop-shell/.kvr-data";
};

// Builds the whole context from constants. Fails only when a built-in value
// does not parse (never with the values of this build); the start routine
// treats that as fatal. `assets` must outlive the context.
std::expected<AppContext, std::string> build_app_context(const PageAssetTable* assets,
                                                         const ScopeSettings& settings = {});

}  // namespace kvr::shell
