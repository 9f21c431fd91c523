#include "ai/trip_cluster/ticket_ids.h"

#include "util/utf8.h"

#include <nlohmann/json.hpp>

namespace kvr::ai::trip_cluster {
namespace {

// The compact form every warehouse row is written in (["a","b"], no spaces,
// no escapes), read without building a JSON tree: re-clustering reads each
// row's list several times. Anything else is left to the full parser.
std::optional<std::vector<std::string>> compact_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  if (i == end) return out;
  while (true) {
    if (text[i] != '"') return std::nullopt;
    const std::size_t from = ++i;
    while (i < end && text[i] != '"') {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 || b == '\\') return std::nullopt;
      ++i;
    }
    if (i >= end) return std::nullopt;
    const std::string_view element = text.substr(from, i - from);
    if (!util::utf8::is_valid(element)) return std::nullopt;
    out.emplace_back(element);
    ++i;  // the closing quote
    if (i == end) return out;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

std::optional<std::vector<std::string>> ticket_id_list(std::string_view text) {
  if (auto fast = compact_list(text)) return fast;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace kvr::ai::trip_cluster
