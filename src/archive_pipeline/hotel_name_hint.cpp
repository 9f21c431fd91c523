// A hotel invoice's name takes the hotel of the earliest folio that came in
// the same mail, cleaned of English words, labels and company names.
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_readers.h"
#include "db/rows.h"
#include "util/regex.h"
#include "util/text.h"

#include <array>

namespace kvr::archive_pipeline {
namespace {

using archive_record_service::Connection;

std::string replace_all(std::string s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
  return s;
}

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

std::string clean_hotel_name(const std::string& n) {
  std::string kept;
  for (char c : n)
    if (ascii_space(c) || static_cast<unsigned char>(c) >= 0x80) kept.push_back(c);
  std::string c(util::text::trim(replace_all(replace_all(kept, "酒店名称:"), "Hotel:")));
  if (c.empty()) {
    std::string t(util::text::trim(n));
    c = std::string(util::text::trim(replace_all(replace_all(t, "酒店名称:"), "Hotel:")));
  }
  if (auto company = util::Regex::compile("[\\u{4e00}-\\u{9fa5}]+公司(?:有限责任|股份|有限|管理|置业|投资|集团)?"))
    c = company->replace_all(c, "");
  std::string joined;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  for (char ch : c) {
    if (ascii_space(ch))
      flush();
    else
      piece.push_back(ch);
  }
  flush();
  c = std::string(util::text::trim(joined));
  static constexpr std::array<std::string_view, 15> kBrands = {
      "万豪酒店", "洲际酒店", "凯悦酒店", "艾美酒店", "瑞吉酒店", "四季酒店", "君悦酒店", "柏悦酒店",
      "喜来登酒店", "希尔顿酒店", "威斯汀酒店", "康莱德酒店", "皇冠假日酒店", "香格里拉酒店", "丽思卡尔顿酒店"};
  for (std::string_view b : kBrands)
    if (c == b) {
      if (auto brand = util::Regex::compile(
              "([\\u{4e00}-\\u{9fa5}]{2,4})(?:喜来登|希尔顿|万豪|洲际|皇冠假日|香格里拉|凯悦|威斯汀|艾美|瑞吉|丽思卡尔顿|四季|"
              "君悦|柏悦|康莱德)"))
        if (auto m = brand->find(n)) c = std::string(m->str(1)) + c;
      break;
    }
  return std::string(util::text::trim(c));
}

}  // namespace

void derive_hotel_name_hint(TicketFileContext& ctx) {
  if (ctx.ticket_type != TicketType::HotelInvoice || !ctx.ticket_record_id) return;
  auto rows = archive_record_service::fetch_archive_ticket_by_record_id(*ctx.ticket_record_id);
  if (!rows || rows->empty()) return;
  const std::string mail = rows->front().email_record_id;
  // The mail's own tickets through the index of mails, in creation order
  // with ties in table order (as the walk of every live ticket by creation
  // gave them); the unary + keeps the planner from that walk, which made each
  // hotel invoice cost more the more tickets were stored (bench/archive_run).
  auto folio_tickets = archive_record_service::run_store_operation("查询酒店水单票据失败: ", [&](Connection& conn) {
    return db::all_mapped_rows(conn,
                               "SELECT * FROM archive_tickets WHERE email_record_id = ?1 AND +ticket_type = ?2 AND "
                               "+deleted_at IS NULL ORDER BY created_at, rowid",
                               archive_record_service::map_archive_ticket_row, mail, std::string("酒店水单"));
  });
  if (!folio_tickets) return;
  for (const auto& t : *folio_tickets) {
    if (t.ticket_record_id.empty()) continue;
    auto folio = archive_record_service::run_store_operation("", [&](Connection& conn) {
      return archive_record_service::load_hotel_folio_by_ticket_record_id(conn, t.ticket_record_id);
    });
    if (!folio || !*folio) continue;
    // Only the mail's earliest folio counts.
    if (!(*folio)->hotel_name) return;
    ctx.hotel_name_hint = clean_hotel_name(*(*folio)->hotel_name);
    return;
  }
}

}  // namespace kvr::archive_pipeline
