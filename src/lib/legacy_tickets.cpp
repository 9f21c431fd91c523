#include "lib/legacy_tickets.h"

#include "lib/data_dir.h"
#include "lib/store_file.h"

namespace kvr::lib {

namespace {
std::filesystem::path tickets_path(const std::filesystem::path& dir) { return dir / "tickets.json"; }
}  // namespace

std::expected<std::vector<Ticket>, std::string> load_legacy_tickets_in(const std::filesystem::path& dir) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(store_file_mutex(tickets_path(dir)));
    auto read = read_store_text(tickets_path(dir));
    if (!read) return std::unexpected("读取票据文件失败: " + read.error());
    text = std::move(*read);
  }
  if (!text) return std::vector<Ticket>();
  auto list = util::json::read<std::vector<Ticket>>(*text);
  if (!list) return std::unexpected("解析票据数据失败: " + list.error().to_string());
  return std::move(*list);
}

std::expected<std::vector<Ticket>, std::string> load_legacy_tickets() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return load_legacy_tickets_in(*dir);
}

std::string serialize_tickets_json(std::span<const Ticket> tickets) {
  // Element by element, the same text as the pretty form of the whole array,
  // without holding the whole list as a JSON tree.
  std::string out = "[";
  out.reserve(tickets.size() * 768 + 2);
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    util::json::append_pretty(out, util::json::to_json(tickets[i]), 1);
  }
  if (!tickets.empty()) out.push_back('\n');
  out.push_back(']');
  return out;
}

std::expected<void, std::string> store_tickets_text_in(const std::filesystem::path& dir, std::string_view text) {
  std::lock_guard lock(store_file_mutex(tickets_path(dir)));
  if (auto ok = write_store_text(tickets_path(dir), text); !ok) {
    return std::unexpected("保存票据文件失败: " + ok.error());
  }
  return {};
}

}  // namespace kvr::lib
