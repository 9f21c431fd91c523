#include "lib/legacy_tickets.h"

#include "lib/data_dir.h"
#include "lib/store_file.h"
#include "util/json_pretty.h"

namespace kvr::lib {

namespace {

std::filesystem::path tickets_path(const std::filesystem::path& dir) { return dir / "tickets.json"; }

// The file's text (nullopt when absent), read under its lock held by the caller.
std::expected<std::optional<std::string>, std::string> read_tickets_text(const std::filesystem::path& dir) {
  auto read = read_store_text(tickets_path(dir));
  if (!read) return std::unexpected("读取票据文件失败: " + read.error());
  return std::move(*read);
}

std::expected<std::vector<Ticket>, std::string> parse_tickets(const std::optional<std::string>& text) {
  if (!text) return std::vector<Ticket>();
  auto list = util::json::read<std::vector<Ticket>>(*text);
  if (!list) return std::unexpected("解析票据数据失败: " + list.error().to_string());
  return std::move(*list);
}

std::expected<void, std::string> save_tickets_held(const std::filesystem::path& dir, std::span<const Ticket> tickets);

}  // namespace

std::expected<std::vector<Ticket>, std::string> load_legacy_tickets_in(const std::filesystem::path& dir) {
  std::optional<std::string> text;
  {
    // Parsed after the lock is let go: a long list holds no save up.
    std::lock_guard lock(store_file_mutex(tickets_path(dir)));
    auto read = read_tickets_text(dir);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  }
  return parse_tickets(text);
}

std::expected<bool, std::string> update_legacy_tickets_in(const std::filesystem::path& dir,
                                                          const std::function<bool(std::vector<Ticket>&)>& change) {
  std::lock_guard lock(store_file_mutex(tickets_path(dir)));
  auto read = read_tickets_text(dir);
  if (!read) return std::unexpected(read.error());
  auto tickets = parse_tickets(*read);
  if (!tickets) return std::unexpected(tickets.error());
  if (!change(*tickets)) return false;
  if (auto saved = save_tickets_held(dir, *tickets); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<std::vector<Ticket>, std::string> load_legacy_tickets() {
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return load_legacy_tickets_in(*dir);
}

namespace {

// The list's text from ticket `from` on, appended to `out` until it holds at
// least `budget` bytes or the list ends; answers where it stopped. Called
// with from == 0 it opens the array, and at the end it closes it.
std::size_t append_tickets_text(std::string& out, std::span<const Ticket> tickets, std::size_t from,
                                std::size_t budget) {
  // Element by element, the same text as the pretty form of the whole array,
  // written straight from the records (no JSON tree, not even per element).
  if (from == 0) out.push_back('[');
  std::size_t i = from;
  for (; i < tickets.size() && out.size() < budget; ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    util::json::append_pretty_value(out, tickets[i], 1);
  }
  if (i == tickets.size()) {
    if (!tickets.empty()) out.push_back('\n');
    out.push_back(']');
  }
  return i;
}

}  // namespace

std::string serialize_tickets_json(std::span<const Ticket> tickets) {
  std::string out;
  out.reserve(tickets.size() * 768 + 2);
  append_tickets_text(out, tickets, 0, std::string::npos);
  return out;
}

namespace {

std::expected<void, std::string> save_tickets_held(const std::filesystem::path& dir, std::span<const Ticket> tickets) {
  // About a MiB per piece: large enough for few system calls, small enough
  // that the disk starts early.
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t next = 0;
  auto ok = write_store_pieces(tickets_path(dir), [&](std::string& piece) {
    if (piece.capacity() < kPiece + 4096) piece.reserve(kPiece + 4096);
    next = append_tickets_text(piece, tickets, next, kPiece);
    return next < tickets.size();
  });
  if (!ok) return std::unexpected("保存票据文件失败: " + ok.error());
  return {};
}

}  // namespace

std::expected<void, std::string> save_tickets_in(const std::filesystem::path& dir, std::span<const Ticket> tickets) {
  std::lock_guard lock(store_file_mutex(tickets_path(dir)));
  return save_tickets_held(dir, tickets);
}

std::expected<void, std::string> store_tickets_text_in(const std::filesystem::path& dir, std::string_view text) {
  std::lock_guard lock(store_file_mutex(tickets_path(dir)));
  if (auto ok = write_store_text(tickets_path(dir), text); !ok) {
    return std::unexpected("保存票据文件失败: " + ok.error());
  }
  return {};
}

}  // namespace kvr::lib
