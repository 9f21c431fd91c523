#include "archive_record_service/id_list.h"

#include "util/text.h"

namespace kvr::archive_record_service {

std::vector<std::string> split_id_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = util::text::trim(text.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> split_id_list(const std::optional<std::string>& text) {
  if (!text) return {};
  return split_id_list(std::string_view(*text));
}

std::optional<std::string> join_id_list(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out.push_back(',');
    out += id;
  }
  return out;
}

}  // namespace kvr::archive_record_service
