/*
 * Decides whether a page's call may run and which scopes go with it. check_access judges origin
 * and window first, then passes keys without the plugin prefix with no scopes attached. Plugin
 * keys must split cleanly and are looked up by find_grant, which leaves each grant to
 * grant_applies. The result points into the AccessList, which must outlive it.
 */
#include "shell/access.h"

#include <algorithm>

namespace kvr::shell {

std::optional<std::pair<std::string_view, std::string_view>> split_plugin_key(std::string_view key) {
  if (!key.starts_with("plugin:")) return std::nullopt;
  key.remove_prefix(7);
  const auto bar = key.find('|');
  // Both halves must be non-empty: "plugin:fs|" leaves "fs|", where bar + 1 equals the size 3, so
  // it yields nullopt.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return std::pair{key.substr(0, bar), key.substr(bar + 1)};
}

namespace {

bool grant_applies(const CommandGrant& g, const Caller& caller) {
  if (g.origin != GrantOrigin::Local || !caller.local_origin) return false;
  auto any = [](const std::vector<LabelPattern>& ps, std::string_view label) {
    return std::any_of(ps.begin(), ps.end(), [&](const LabelPattern& p) { return p.matches(label); });
  };
  // A match on either label is enough; a grant with both pattern lists empty applies to nobody.
  return any(g.webviews, caller.webview) || any(g.windows, caller.window);
}

const CommandGrant* find_grant(const std::map<std::string, std::vector<CommandGrant>>& map,
                               std::string_view key, const Caller& caller) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return nullptr;
  for (const auto& g : it->second) {
    if (grant_applies(g, caller)) return &g;
  }
  return nullptr;
}

}  // namespace

std::expected<Admitted, std::string> check_access(const AccessList& list, std::string_view key,
                                                  const Caller& caller) {
  const std::string refusal = "Command " + std::string(key) + " not allowed by ACL";
  // Only our own page in window "main" may call anything, backend commands
  // included: a page reached by navigating away gets nothing.
  if (!caller.local_origin || caller.window != "main") return std::unexpected(refusal);

  auto split = split_plugin_key(key);
  // Tested apart from split, so that a malformed plugin key is refused below instead of passing as
  // a backend command.
  if (!key.starts_with("plugin:")) return Admitted{};
  if (!split) return std::unexpected(refusal);
  const CommandGrant* g = find_grant(list.allowed, key, caller);
  if (g == nullptr || find_grant(list.denied, key, caller) != nullptr) return std::unexpected(refusal);

  Admitted a;
  a.scope_id = g->scope_id;
  if (g->scope_id) {
    // An id without an entry leaves command_scope null, yet the call is still admitted.
    if (auto s = list.command_scopes.find(*g->scope_id); s != list.command_scopes.end()) a.command_scope = &s->second;
  }
  if (auto p = list.plugin_scopes.find(std::string(split->first)); p != list.plugin_scopes.end()) {
    a.plugin_scope = &p->second;
  }
  return a;
}

}  // namespace kvr::shell
