/*
 * Looks arguments up by key and builds their error texts, with missing() wrapping its cause
 * through invalid().
 */
#include "lib/args.h"

#include <fmt/format.h>

namespace kvr::lib {

std::string Args::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::invalid(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  // Points into the caller's JSON rather than a copy, so it lives no longer.
  return &*it;
}

}  // namespace kvr::lib
