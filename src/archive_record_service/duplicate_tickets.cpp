/*
 * Decides whether a newly read ticket's document is already stored, and settles a match in favour
 * of the earlier row. The railway check runs from OCR text to an invoice number, to stored rows
 * containing that number, to a line-by-line comparison that gives the verdict. A match found by
 * some check is then confirmed by earlier_ticket_of_document, and keep_earlier_ticket turns the
 * new file into a copy and deletes the new ticket. Deleted folios and the choice of a kind for
 * re-reading have checks of their own. Nothing is held between calls except in the database;
 * functions given a Connection leave commit and rollback to the caller.
 */
#include "archive_record_service/duplicate_tickets.h"

#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/ticket_cascade.h"
#include "db/rows.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "util/digit_runs.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <unordered_set>

namespace kvr::archive_record_service {

namespace {

// Order is priority: an earlier entry wins even if a later one stands first in the text. 发票代码 and
// 票号 are listed only with a colon; a bare 票号 would also match inside 发票号码.
constexpr std::array<std::string_view, 10> kLabels = {
    "发票号码: ", "发票号码：", "发票号码:", "发票号码", "发票代码: ", "发票代码：", "发票代码:", "票号: ", "票号：", "票号:",
};

// Skips Unicode white space, ":" and "：" from `pos`.
size_t skip_separators(std::string_view s, size_t pos) {
  // Each pass takes one kind of separator and goes round again, so mixtures such as "： : " are
  // consumed whole. Every pass either advances `pos` or leaves the loop, so it ends.
  while (pos < s.size()) {
    if (s[pos] == ':') {
      ++pos;
      continue;
    }
    // The full-width colon is three bytes in UTF-8; near the end of the text substr just gives a
    // shorter view, which does not match.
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

// The set holds views into `text`, so the text must outlive it. A line that occurs several times
// counts once.
std::unordered_set<std::string_view> line_set(std::string_view text) {
  std::unordered_set<std::string_view> set;
  size_t start = 0;
  // `<=` lets a text that ends in a newline make one last pass over an empty line, which is then
  // dropped.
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
    // Only the first occurrence of each label is tried.
    size_t at = text.find(label);
    if (at == std::string_view::npos) continue;
    size_t pos = skip_separators(text, at + label.size());
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Too short a run moves on to the next label: "发票号码: 1234567 票号: 12345678" fails on the 发票号码
    // forms with 7 digits and answers 12345678. There is no upper limit here, so a caller that
    // needs one must check the length itself.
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
  // Shared lines over the union: two texts of 9 lines each that share 8 give 8 / (9 + 9 - 8) =
  // 0.8, just enough for the duplicate search. Both sets are non-empty here, so the divisor is at
  // least 1.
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
  // A labelled number can be longer than 20 digits, so the range is tested again before the number
  // is used in a search.
  bool ascii = number->size() >= 8 && number->size() <= 20;
  for (char c : *number) ascii = ascii && c >= '0' && c <= '9';
  if (!ascii) return std::nullopt;
  return number;
}

// The SQL is only a coarse filter: instr also finds the number inside a longer run of digits or in
// an unrelated field. The line comparison decides, over at most the 100 oldest candidates.
StoreResult<TicketDuplicateVerdict> search_duplicate_candidates(Connection& conn, std::string_view ocr_text,
                                                              const std::string& number,
                                                              std::optional<std::string_view> exclude) {
  std::string sql =
      "SELECT * FROM archive_tickets WHERE deleted_at IS NULL AND ticket_type = '火车票' AND ocr_content IS NOT "
      "NULL AND instr(ocr_content, ?1) > 0";
  // ?2 exists in the statement only when there is a ticket to exclude, which is why the call below
  // has two forms with different bind values.
  if (exclude) sql += " AND ticket_record_id != ?2";
  sql += " AND ( instr(ocr_content, '发票号码') > 0 OR instr(ocr_content, '发票代码') > 0 OR "
         "instr(ocr_content, '票号') > 0 OR instr(ocr_content, '电子发票') > 0 ) ORDER BY created_at ASC LIMIT 100";
  auto candidates = exclude ? db::all_mapped_rows(conn, sql, map_archive_ticket_row, number, *exclude)
                            : db::all_mapped_rows(conn, sql, map_archive_ticket_row, number);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& c : *candidates) {
    double s = line_set_similarity(ocr_text, c.ocr_content.value_or(""));
    // The first candidate to reach the threshold is answered, so the oldest match wins and not the
    // most similar one.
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
  // A text without a usable number counts as no duplicate, not as an error.
  if (!number) return TicketDuplicateVerdict{};
  return search_duplicate_candidates(conn, ocr_text, *number, exclude);
}

StoreResult<TicketDuplicateVerdict> find_duplicate_ticket(std::string_view ocr_text,
                                                          std::optional<std::string_view> exclude) {
  // The number is read before the store operation starts, so a text without one is answered
  // without touching the database.
  auto number = searchable_invoice_number(ocr_text);
  if (!number) return TicketDuplicateVerdict{};
  return run_store_operation("根据发票号码查询票据失败: ", [&](Connection& conn) {
    return search_duplicate_candidates(conn, ocr_text, *number, exclude);
  });
}

namespace {

// Absent and blank values both become "", so comparisons made through this treat them as equal.
std::string trimmed_text(const OptText& v) { return v ? std::string(util::text::trim(*v)) : std::string(); }

// A missing amount on either side is no match, unlike the text fields, where two blanks agree. The
// tolerance is half a cent: 500.00 and 500.01 are different amounts.
bool same_amount(const OptText& a, const OptText& b) {
  const std::string x = trimmed_text(a), y = trimmed_text(b);
  if (x.empty() || y.empty()) return false;
  const double u = hotel_stay::amount_value(hotel_stay::normalize_amount_text(x));
  const double v = hotel_stay::amount_value(hotel_stay::normalize_amount_text(y));
  return std::fabs(u - v) < 0.005;
}

// The kinds a text's reading is of: an invoice's kinds (an electronic air
// itinerary and a railway e-invoice among them), a folio, a ride itinerary.
bool kind_is_of(std::string_view kind, ticket_classifier::DocumentKind text_kind) {
  using ticket_classifier::DocumentKind;
  switch (text_kind) {
    // Defined by exclusion: any kind not named here counts as an invoice, so a new kind that is
    // not an invoice has to be added to this line.
    case DocumentKind::Invoice: return kind != "酒店水单" && kind != "网约车行程单" && kind != "其他票据";
    case DocumentKind::Folio: return kind == "酒店水单";
    case DocumentKind::RideItinerary: return kind == "网约车行程单";
    case DocumentKind::Unknown: break;
  }
  return false;
}

}  // namespace

RowResult<std::optional<CopiedTicket>> ticket_standing_for_document(Connection& conn, std::string_view ticket) {
  return db::first_mapped_row(
      conn,
      std::string(KVR_COPIED_TICKET_SELECT) + "WHERE t.ticket_record_id = ?1 AND " KVR_TICKET_STANDS_FOR_ITS_DOCUMENT,
      [](const util::sqlite::Statement& st) -> RowResult<CopiedTicket> { return copied_ticket_of_row(st, false); },
      ticket);
}

RowResult<std::optional<CopiedTicket>> earlier_ticket_of_document(Connection& conn, std::string_view found_ticket,
                                                                  std::string_view new_ticket,
                                                                  const std::optional<TypedInvoice>& by_row) {
  // A ticket cannot be its own earlier document.
  if (found_ticket.empty() || found_ticket == new_ticket) return std::optional<CopiedTicket>{};
  // A row's number alone: the invoice as a key names it (a 20-digit number
  // alone, an 8-digit one with its code, as 8-digit numbers repeat across
  // codes), named by one of the two tickets' own keys.
  std::string named;
  // Builds the start of the document key the invoice would have: code 011001900111 with number
  // 12345678 gives "invoice:011001900111_12345678|". The closing "|" stops a match on a longer
  // number that merely begins with the same digits.
  if (by_row) {
    const std::string number = trimmed_text(by_row->number), code = trimmed_text(by_row->code);
    const auto digits = [](const std::string& v) {
      return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    };
    if (digits(number) && number.size() == 20) named = "invoice:" + number + "|";
    if (digits(number) && number.size() == 8 && digits(code)) named = "invoice:" + code + "_" + number + "|";
    // An empty `named` switches off the key test in the query below, so a row's invoice that fits
    // neither form has to stop here.
    if (named.empty()) return std::optional<CopiedTicket>{};
  }
  // Another mail's ticket, and the two keys, where both are kept, one
  // (another total or mark is another document).
  auto same = conn.query_int64(
      "SELECT 1 FROM archive_tickets a, archive_tickets b WHERE a.ticket_record_id = ?1 AND b.ticket_record_id = ?2 "
      "AND a.email_record_id <> b.email_record_id "
      "AND (a.document_key IS NULL OR b.document_key IS NULL OR a.document_key = b.document_key) "
      "AND (?3 = '' OR instr(a.document_key, ?3) = 1 OR instr(b.document_key, ?3) = 1)",
      found_ticket, new_ticket, named);
  if (!same) return std::unexpected(same.error());
  // No row means the pair failed a condition. With `named` set, at least one ticket must have a
  // key: instr on a NULL key gives NULL, which does not satisfy the test.
  if (!*same) return std::optional<CopiedTicket>{};
  return ticket_standing_for_document(conn, found_ticket);
}

// The order matters: the new row is read first because its path, name, digest and key go into the
// copy record, and the cascade delete comes last. An error part way leaves the earlier writes in
// the caller's transaction, which must then be rolled back.
RowResult<void> keep_earlier_ticket(Connection& conn, std::string_view new_ticket, const CopiedTicket& earlier) {
  struct NewTicket {
    std::string email_record_id, local_path, ticket_name;
    OptText file_digest, document_key;
  };
  auto found = db::first_mapped_row(
      conn,
      "SELECT email_record_id, local_path, ticket_name, file_digest, document_key FROM archive_tickets WHERE "
      "ticket_record_id = ?1",
      [](const util::sqlite::Statement& st) -> RowResult<NewTicket> {
        // A NULL path becomes "", which skips the copy record below; digest and key stay optional
        // so that NULL is stored as NULL.
        return NewTicket{st.column_text_or_empty(0), st.column_text_or_empty(1), st.column_text_or_empty(2),
                         st.column_text(3), st.column_text(4)};
      },
      new_ticket);
  if (!found) return std::unexpected(found.error());
  // If the new ticket has no row, or is the earlier ticket itself, there is nothing to hand over,
  // and going on in the second case would delete the ticket to be kept.
  if (!*found || earlier.ticket_record_id == new_ticket) return {};
  const NewTicket& n = **found;
  // Within one mail the two go together: the later is a repeat, no copy.
  if (n.email_record_id != earlier.email_record_id && !n.local_path.empty()) {
    // A mail has one copy record per path. If one exists it is pointed at the earlier ticket and
    // renamed, while its stored digest and key stay as they were.
    if (auto r = conn.execute(
            "INSERT INTO archive_ticket_copies (email_record_id, local_path, ticket_record_id, ticket_name, "
            "file_digest, document_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (email_record_id, local_path) "
            "DO UPDATE SET ticket_record_id = excluded.ticket_record_id, ticket_name = excluded.ticket_name",
            n.email_record_id, n.local_path, earlier.ticket_record_id, n.ticket_name, n.file_digest,
            n.document_key);
        !r)
      return r;
    // Copies that pointed at the new ticket move to the earlier one before the new ticket goes.
    // Those in the earlier ticket's own mail are left out, since a mail keeps no copy of its own
    // ticket.
    if (auto r = conn.execute("UPDATE archive_ticket_copies SET ticket_record_id = ?1 WHERE ticket_record_id = ?2 "
                              "AND email_record_id <> ?3",
                              earlier.ticket_record_id, new_ticket, earlier.email_record_id);
        !r)
      return r;
  }
  auto gone = cascade_delete_ticket(conn, new_ticket);
  if (!gone) return std::unexpected(gone.error());
  logger::info(fmt::format("[票据副本] 票据 {} 与较早入库的票据 {} 是同一份票据，保留较早的票据，新文件记为其副本: {}",
                           new_ticket, earlier.ticket_record_id, n.local_path));
  return {};
}

RowResult<void> fill_missing_columns(Connection& conn, std::string_view table, std::string_view id_column,
                                     std::string_view id,
                                     const std::vector<std::pair<std::string_view, OptText>>& columns) {
  std::string sets;
  std::vector<std::string> values;
  for (const auto& [column, value] : columns) {
    // Blank values are dropped, but a value that is kept is written untrimmed.
    if (!value || util::text::trim(*value).empty()) continue;
    values.push_back(*value);
    if (!sets.empty()) sets += ", ";
    // Placeholders are numbered by values kept, not by position in `columns`: with the second of
    // three columns absent, the others take ?1 and ?2 and the id takes ?3. The CASE tests the
    // stored value in the UPDATE itself, so a filled column keeps what it has.
    sets += fmt::format("{0} = CASE WHEN trim(IFNULL({0}, '')) = '' THEN ?{1} ELSE {0} END", column, values.size());
  }
  // Without this an empty SET list would make the statement invalid SQL.
  if (values.empty()) return {};
  auto st = conn.prepare(fmt::format("UPDATE {} SET {} WHERE {} = ?{}", table, sets, id_column, values.size() + 1));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), values[i]); !b) return b;
  if (auto b = st->bind(static_cast<int>(values.size() + 1), id); !b) return b;
  return st->run();
}

RowResult<std::optional<CopiedTicket>> folio_the_user_deleted(Connection& conn, const FolioFields& folio,
                                                              std::string_view new_ticket) {
  // Without a number, unrelated folios could agree on the remaining fields alone.
  if (trimmed_text(folio.folio_number).empty()) return std::optional<CopiedTicket>{};
  const std::string& number = *folio.folio_number;  // as the folio save writes it
  struct Candidate {
    CopiedTicket ticket;
    bool user_deleted = false;
    OptText hotel, in, out, total;
  };
  // The few folios of this number, by the folios' own number, the tickets
  // by their key: the user's deletes and the live ones beside them.
  auto candidates = db::all_mapped_rows(
      conn,
      "SELECT t.ticket_record_id, t.email_record_id, t.local_path, t.deleted_at IS NOT NULL, t.ticket_type, "
      "IFNULL(t.is_manually_edited, 0), t.deleted_by = 'user', f.hotel_name, f.check_in_date, f.check_out_date, "
      "f.total_amount FROM archive_tickets t JOIN archive_emails e ON e.email_record_id = t.email_record_id "
      "JOIN hotel_folios f ON f.ticket_record_id = t.ticket_record_id WHERE t.ticket_record_id IN "
      "(SELECT ticket_record_id FROM archive_tickets WHERE deleted_by = 'user' AND ticket_type = '酒店水单') "
      "AND t.ticket_record_id <> ?1 AND f.folio_number = ?2 "
      "UNION ALL "
      "SELECT t.ticket_record_id, t.email_record_id, t.local_path, 0, t.ticket_type, 0, 0, f.hotel_name, "
      "f.check_in_date, f.check_out_date, f.total_amount FROM hotel_folios f JOIN archive_tickets t ON "
      "t.ticket_record_id = f.ticket_record_id JOIN archive_emails e ON e.email_record_id = t.email_record_id "
      "WHERE f.deleted_at IS NULL AND t.deleted_at IS NULL AND e.deleted_at IS NULL AND t.ticket_record_id <> ?1 "
      "AND f.folio_number = ?2 AND EXISTS (SELECT 1 FROM archive_tickets WHERE deleted_by = 'user' AND "
      "ticket_type = '酒店水单')",
      [](const util::sqlite::Statement& st) -> RowResult<Candidate> {
        // Columns are read by position, so both halves of the UNION must list them in the same
        // order: the ticket's own first, then the user-delete mark at 6, and hotel, dates and
        // total at 7 to 10.
        return Candidate{copied_ticket_of_row(st, false), st.column_int64(6).value_or(0) != 0, st.column_text(7),
                         st.column_text(8), st.column_text(9), st.column_text(10)};
      },
      new_ticket, number);
  if (!candidates) return std::unexpected(candidates.error());
  std::optional<CopiedTicket> deleted;
  for (const auto& c : *candidates) {
    // Two blank hotels or dates agree, but the total must be present on both sides.
    if (trimmed_text(c.hotel) != trimmed_text(folio.hotel_name) || trimmed_text(c.in) != trimmed_text(folio.check_in_date) ||
        trimmed_text(c.out) != trimmed_text(folio.check_out_date) || !same_amount(c.total, folio.total_amount))
      continue;
    // One live match cancels the result whatever was found before it, so the loop cannot stop at
    // the first deleted ticket; UNION ALL promises no order between the halves.
    if (!c.user_deleted) return std::optional<CopiedTicket>{};
    if (!deleted) deleted = c.ticket;
  }
  return deleted;
}

std::optional<std::string> kind_to_read_copied_ticket_as(const CopiedTicket& ticket, std::string_view file_kind,
                                                         ticket_classifier::DocumentKind text_kind) {
  if (ticket.deleted || ticket.manually_edited || file_kind == ticket.ticket_type) return std::nullopt;
  // The file's kind must itself agree with its text; an Unknown text agrees with no kind, so the
  // ticket then keeps its own.
  if (!kind_is_of(file_kind, text_kind)) return std::nullopt;
  // A ticket kept as 其他票据 whose file and text both say folio is read again as 酒店水单. A 火车票 whose
  // file takes another invoice kind stays, because an Invoice text fits both.
  if (kind_is_of(ticket.ticket_type, text_kind)) return std::nullopt;
  return std::string(file_kind);
}

}  // namespace kvr::archive_record_service
