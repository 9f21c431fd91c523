// The per-window access check the shell applies to every call from a page.
#pragma once

#include "lib/cancel_token.h"
#include "shell/context.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::shell {

// Who is calling: set by the bridge from the checked request, never from
// anything the page says about itself.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  bool local_origin = true;  // the page came from the bridge's own origin
  lib::CancelToken cancel;   // the bridge cancels it when it gives up on the call
};

// What an admitted call may reach.
struct Admitted {
  std::optional<std::uint64_t> scope_id;
  const AccessScope* command_scope = nullptr;  // the scope under scope_id
  const AccessScope* plugin_scope = nullptr;   // the plugin-wide scope, if any
};

// Checks one call of `key`. Backend commands (no "plugin:" prefix) are
// admitted for our own page in window "main" only; "plugin:" keys need a
// grant of the allowed-command map that applies to the caller and no
// applying grant in the denied map. Refusal: "Command <key> not allowed by ACL".
std::expected<Admitted, std::string> check_access(const AccessList& list, std::string_view key,
                                                  const Caller& caller);

// "plugin:fs|read_dir" -> {"fs", "read_dir"}; nullopt for other keys.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_key(std::string_view key);

}  // namespace kvr::shell
