/*
 * Turns a JSON object argument into a string map, failing at the first member that does not read
 * as a string; an empty object gives an empty map.
 */
#include "lib/field_map_arg.h"

namespace kvr::lib {

std::expected<FieldMap, std::string> required_field_map(const Args& args, std::string_view key) {
  auto value = args.required<nlohmann::json>(key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) {
    // The reader's wording for the value, with the map expectation.
    auto as_text = util::json::from_json<std::string>(*value);
    std::string cause = as_text ? "invalid type: string, expected a map" : as_text.error().message;
    // 17 is the length of "expected a string"; the last match is replaced, and a message without
    // it passes unchanged.
    if (auto p = cause.rfind("expected a string"); p != std::string::npos) cause.replace(p, 17, "expected a map");
    return std::unexpected(args.invalid(key, cause));
  }
  FieldMap out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    auto text = util::json::from_json<std::string>(it.value());
    if (!text) return std::unexpected(args.invalid(key, text.error().message));
    out.emplace(it.key(), std::move(*text));
  }
  return out;
}

}  // namespace kvr::lib
