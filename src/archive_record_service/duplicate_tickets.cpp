#include "archive_record_service/duplicate_tickets.h"

#include "archive_record_service/archive_tickets.h"
#include "logger/logger.h"
#include "util/digit_runs.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

namespace kvr::archive_record_service {

namespace {

constexpr std::array<std::string_view, 10> kLabels = {
    "发票号码: ", "发票号码：", "发票号码:", "发票号码", "发票代码: ", "发票代码：", "发票代码:", "票号: ", "票号：", "票号:",
};

// Skips Unicode white space, ":" and "：" from `pos`.
size_t skip_separators(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    if (s[pos] == ':') {
      ++pos;
      continue;
    }
    if (s.substr(pos, 3) == "：") {
      pos += 3;
      continue;
    }
    std::string_view rest = util::text::trim_start(s.substr(pos));
    size_t skipped = s.size() - pos - rest.size();
    if (skipped == 0) break;
    pos += skipped;
  }
  return pos;
}

std::unordered_set<std::string_view> line_set(std::string_view text) {
  std::unordered_set<std::string_view> set;
  size_t start = 0;
  while (start <= text.size()) {
    size_t p = text.find('\n', start);
    std::string_view line = util::text::trim(text.substr(start, p == std::string_view::npos ? p : p - start));
    if (!line.empty()) set.insert(line);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return set;
}

}  // namespace

std::optional<std::string> extract_invoice_number(std::string_view text) {
  for (std::string_view label : kLabels) {
    size_t at = text.find(label);
    if (at == std::string_view::npos) continue;
    size_t pos = skip_separators(text, at + label.size());
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - pos >= 8) return std::string(text.substr(pos, end - pos));
  }
  if (auto run = util::first_digit_run_8_to_20(text)) return std::string(*run);
  return std::nullopt;
}

double line_set_similarity(std::string_view a, std::string_view b) {
  auto sa = line_set(a), sb = line_set(b);
  if (sa.empty() || sb.empty()) return 0.0;
  size_t both = 0;
  for (auto l : sa) both += sb.count(l);
  return static_cast<double>(both) / static_cast<double>(sa.size() + sb.size() - both);
}

namespace {

// The number the search looks for: present and 8 to 20 ASCII digits.
std::optional<std::string> searchable_invoice_number(std::string_view ocr_text) {
  auto number = extract_invoice_number(ocr_text);
  if (!number) {
    logger::info("[票据去重] 未能从OCR内容中提取发票号码，跳过去重检查");
    return std::nullopt;
  }
  bool ascii = number->size() >= 8 && number->size() <= 20;
  for (char c : *number) ascii = ascii && c >= '0' && c <= '9';
  if (!ascii) return std::nullopt;
  return number;
}

StoreResult<TicketDuplicateVerdict> search_duplicate_candidates(Connection& conn, std::string_view ocr_text,
                                                              const std::string& number,
                                                              std::optional<std::string_view> exclude) {
  std::string sql =
      "SELECT * FROM archive_tickets WHERE deleted_at IS NULL AND ticket_type = '火车票' AND ocr_content IS NOT "
      "NULL AND instr(ocr_content, ?1) > 0";
  if (exclude) sql += " AND ticket_record_id != ?2";
  sql += " AND ( instr(ocr_content, '发票号码') > 0 OR instr(ocr_content, '发票代码') > 0 OR "
         "instr(ocr_content, '票号') > 0 OR instr(ocr_content, '电子发票') > 0 ) ORDER BY created_at ASC LIMIT 100";
  auto candidates = exclude ? db::all_mapped_rows(conn, sql, map_archive_ticket_row, number, *exclude)
                            : db::all_mapped_rows(conn, sql, map_archive_ticket_row, number);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& c : *candidates) {
    double s = line_set_similarity(ocr_text, c.ocr_content.value_or(""));
    if (s >= 0.8) {
      logger::info(fmt::format("[票据去重] 发现重复票据: 发票号码={}, 相似度={:.2f}%, 已有ticket_record_id={}", number,
                               s * 100, c.ticket_record_id));
      return TicketDuplicateVerdict{true, c.ticket_record_id};
    }
    logger::info(fmt::format("[票据去重] OCR 中包含相同发票号码但内容差异较大，不认为是重复: 发票号码={}, 相似度={:.2f}%",
                             number, s * 100));
  }
  return TicketDuplicateVerdict{};
}

}  // namespace

StoreResult<TicketDuplicateVerdict> find_duplicate_ticket_on(Connection& conn, std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude) {
  auto number = searchable_invoice_number(ocr_text);
  if (!number) return TicketDuplicateVerdict{};
  return search_duplicate_candidates(conn, ocr_text, *number, exclude);
}

StoreResult<TicketDuplicateVerdict> find_duplicate_ticket(std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude) {
  auto number = searchable_invoice_number(ocr_text);
  if (!number) return TicketDuplicateVerdict{};
  return run_store_operation("根据发票号码查询票据失败: ", [&](Connection& conn) {
    return search_duplicate_candidates(conn, ocr_text, *number, exclude);
  });
}

}  // namespace kvr::archive_record_service
