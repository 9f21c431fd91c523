#include "archive_record_service/ticket_copies.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/invoice_key.h"
#include "archive_record_service/mail_ticket_files.h"
#include "db/rows.h"
#include "hotel_stay/stay_repository.h"
#include "lib/file_io.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/pdf_text.h"
#include "pdf_extractor/ride_itinerary.h"
#include "ticket_classifier/document_text.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include <unistd.h>

namespace kvr::archive_record_service {
namespace {

namespace fs = std::filesystem;

bool copy_key_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string copy_key_trimmed(const std::optional<std::string>& v) {
  return v ? std::string(util::text::trim(*v)) : std::string();
}

// The text without white space: what a page rendering the same itinerary
// anew leaves the same.
std::string text_without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t cp = util::utf8::decode(text, i).value_or(util::utf8::kReplacement);
    if (!util::text::is_white_space(cp)) out.append(text.substr(at, i - at));
  }
  return out;
}

// The digest of a file's bytes; none for an empty file (a send or a write
// cut short), which is no document and would match every other empty file.
std::optional<std::string> digest_of_file_bytes(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  return util::sha256_hex(bytes);
}

// A total as the text reader writes it ("368.00", "-368.00").
bool is_written_amount(std::string_view amount) {
  if (amount.starts_with("-")) amount.remove_prefix(1);
  const auto dot = amount.find('.');
  return dot != std::string_view::npos && copy_key_digits(amount.substr(0, dot)) && amount.size() - dot == 3 &&
         copy_key_digits(amount.substr(dot + 1));
}

std::string mark_of(const InvoiceKey& key, const std::string& amount) {
  return key.reversal || amount.starts_with("-") ? "|red" : "|blue";
}

// An invoice's id: a 20-digit number alone; an 8-digit one repeats across
// codes and names an invoice only with the code read beside it.
std::optional<std::string> invoice_id(const std::string& number, const std::string& code) {
  if (!copy_key_digits(number)) return std::nullopt;
  if (number.size() == 20) return number;
  if (number.size() == 8 && copy_key_digits(code)) return code + "_" + number;
  return std::nullopt;
}

// An air itinerary's id, as the in-mail judge reads one (same_air_itinerary):
// its own number, with the code beside an 8-digit one; an older itinerary
// printing none, its e-ticket number and its flights under a prefix of its
// own, so that it meets older itineraries only.
std::optional<std::string> air_itinerary_id(const InvoiceKey& key) {
  const std::string number = copy_key_trimmed(key.number);
  if (number.empty()) {
    const std::string ticket = copy_key_trimmed(key.ticket_number);
    const std::string flights = copy_key_trimmed(key.flights);
    if (!copy_key_digits(ticket) || flights.empty()) return std::nullopt;
    return "air-ticket:" + ticket + "|" + flights;
  }
  if (!copy_key_digits(number) || number.size() < 8) return std::nullopt;
  if (number.size() != 8) return "air:" + number;
  const std::string code = copy_key_trimmed(key.code);
  if (!copy_key_digits(code)) return std::nullopt;
  return "air:" + code + "_" + number;
}

struct TicketCopyRow {
  std::string email_record_id, local_path, ticket_name;
  OptText file_digest, document_key;
};

// The ticket of another mail with `column` = `value` that stands for its
// document; live tickets first, then the earliest. By the document key,
// folios never (their key is their bytes; the folio unification's).
RowResult<std::optional<CopiedTicket>> other_mails_ticket(Connection& conn, std::string_view column,
                                                          std::string_view email_record_id, const std::string& value) {
  const bool by_bytes = column == "file_digest";
  const std::string sql = KVR_COPIED_TICKET_SELECT "WHERE t." + std::string(column) + " = ?1 AND t." +
                          std::string(column) + " IS NOT NULL AND t.email_record_id <> ?2 AND " +
                          KVR_TICKET_STANDS_FOR_ITS_DOCUMENT +
                          std::string(by_bytes ? "" : " AND t.ticket_type <> '酒店水单'") +
                          " ORDER BY t.deleted_at IS NOT NULL, t.rowid LIMIT 1";
  return db::first_mapped_row(
      conn, sql,
      [by_bytes](const util::sqlite::Statement& st) -> RowResult<CopiedTicket> {
        return copied_ticket_of_row(st, by_bytes);
      },
      value, email_record_id);
}

}  // namespace

CopiedTicket copied_ticket_of_row(const util::sqlite::Statement& st, bool same_bytes) {
  return CopiedTicket{st.column_text_or_empty(0),           st.column_text_or_empty(1),
                      st.column_text_or_empty(2),           st.column_int64(3).value_or(0) != 0,
                      st.column_text_or_empty(4),           st.column_int64(5).value_or(0) != 0,
                      same_bytes};
}

std::optional<std::string> document_key_of(KeyedDocument kind, const InvoiceKey& key) {
  const std::string amount = key.amount ? ticket_classifier::format_amount_text(*key.amount) : std::string();
  if (!is_written_amount(amount)) return std::nullopt;
  switch (kind) {
    case KeyedDocument::Invoice:
      if (auto id = invoice_id(copy_key_trimmed(key.number), copy_key_trimmed(key.code)))
        return "invoice:" + *id + "|" + amount + mark_of(key, amount);
      return std::nullopt;
    case KeyedDocument::AirItinerary:
      if (auto id = air_itinerary_id(key)) return *id + "|" + amount;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> document_key_in_text(std::string_view text, std::string_view kind) {
  if (util::text::trim(text).empty() || kind == "酒店水单") return std::nullopt;
  if (kind != "网约车行程单" && ticket_classifier::is_air_itinerary_text(text))
    return document_key_of(KeyedDocument::AirItinerary, air_itinerary_key_in_text(text));
  using ticket_classifier::DocumentKind;
  const DocumentKind read = ticket_classifier::document_kind_in_text(text);
  if (read == DocumentKind::Folio) return std::nullopt;
  // An itinerary is known by its text exactly where the program stores
  // rides or money from it, read from the pages as its path reads them: a
  // scan's app mark or a template line gives neither, is the same in every
  // file of its kind, and such a file is known by its bytes alone.
  if (kind == "网约车行程单" || read == DocumentKind::RideItinerary) {
    const std::string pages =
        pdf_extractor::joined_cleaned_pages(pdf_extractor::build_pdf_extract_result(text, "", "", true));
    if (!pdf_extractor::itinerary_text_stores_rides_or_money(pages)) return std::nullopt;
    return "itinerary:" + util::sha256_hex(text_without_white_space(text));
  }
  if (read == DocumentKind::Invoice) return document_key_of(KeyedDocument::Invoice, invoice_key_in_text(text));
  return std::nullopt;
}

TicketFileKeys ticket_file_keys(const fs::path& path, std::string_view kind) {
  TicketFileKeys keys;
  auto bytes = lib::read_whole_file(util::utf8::to_valid(path.native()));
  if (!bytes) return keys;
  keys.file_digest = digest_of_file_bytes(*bytes);
  if (bytes->starts_with("%PDF"))
    if (auto text = pdf_extractor::pdf_plain_text(*bytes)) keys.document_key = document_key_in_text(*text, kind);
  return keys;
}

StoreResult<std::optional<CopiedTicket>> record_copy_of_another_mails_ticket(const std::string& email_record_id,
                                                                             const std::string& local_path,
                                                                             const std::string& ticket_name,
                                                                             std::string_view kind,
                                                                             const TicketFileKeys& keys) {
  if (!keys.file_digest && !keys.document_key) return std::optional<CopiedTicket>{};
  // A deferred frame: most files are no copy, and their look-up writes nothing.
  return run_store_operation("核对其他邮件的票据失败: ", [&](Connection& conn) -> RowResult<std::optional<CopiedTicket>> {
    // A file that is already a ticket stays that ticket: pairs stored
    // before are left as they are.
    auto live = conn.query_text(
        "SELECT ticket_record_id FROM archive_tickets WHERE local_path = ?1 AND +deleted_at IS NULL LIMIT 1",
        local_path);
    if (!live) return std::unexpected(live.error());
    if (*live) return std::optional<CopiedTicket>{};
    auto own = ticket_of_mail_file(conn, email_record_id, local_path, ticket_name, kind, TicketsCompared::All,
                                   FileRules::PathAndName);
    if (!own) return std::unexpected(own.error());
    if (own->verdict != FileTicket::New) return std::optional<CopiedTicket>{};

    std::optional<CopiedTicket> first;
    if (keys.file_digest) {
      auto by_bytes = other_mails_ticket(conn, "file_digest", email_record_id, *keys.file_digest);
      if (!by_bytes) return std::unexpected(by_bytes.error());
      first = std::move(*by_bytes);
    }
    if (!first && keys.document_key && kind != "酒店水单") {
      auto by_key = other_mails_ticket(conn, "document_key", email_record_id, *keys.document_key);
      if (!by_key) return std::unexpected(by_key.error());
      first = std::move(*by_key);
    }
    if (!first) {
      // No longer a copy (its ticket went with its mail): the file is a
      // ticket of its own now, and its record goes.
      auto recorded = conn.query_int64(
          "SELECT 1 FROM archive_ticket_copies WHERE email_record_id = ?1 AND local_path = ?2", email_record_id,
          local_path);
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded)
        if (auto r = conn.execute("DELETE FROM archive_ticket_copies WHERE email_record_id = ?1 AND local_path = ?2",
                                  email_record_id, local_path);
            !r)
          return std::unexpected(r.error());
      return first;
    }
    if (auto r = conn.execute(
            "INSERT INTO archive_ticket_copies (email_record_id, local_path, ticket_record_id, ticket_name, "
            "file_digest, document_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (email_record_id, local_path) "
            "DO UPDATE SET ticket_record_id = excluded.ticket_record_id, ticket_name = excluded.ticket_name, "
            "file_digest = excluded.file_digest, document_key = excluded.document_key",
            email_record_id, local_path, first->ticket_record_id, ticket_name, keys.file_digest, keys.document_key);
        !r)
      return std::unexpected(r.error());
    return first;
  });
}

RowResult<void> keep_ticket_file_keys(Connection& conn, std::string_view ticket_record_id,
                                      const TicketFileKeys& keys) {
  if (!keys.file_digest && !keys.document_key) return {};
  return conn.execute(
      "UPDATE archive_tickets SET file_digest = COALESCE(?1, file_digest), document_key = COALESCE(?2, document_key) "
      "WHERE ticket_record_id = ?3",
      keys.file_digest, keys.document_key, ticket_record_id);
}

RowResult<void> record_folio_duplicate(Connection& conn, std::string_view removed_folio_id,
                                       std::string_view kept_folio_id) {
  if (removed_folio_id.empty() || kept_folio_id.empty() || removed_folio_id == kept_folio_id) return {};
  // The removed folio's ticket in its mail, and the kept folio's ticket of
  // another mail: within one mail the two go together.
  auto st = conn.prepare(
      "SELECT r.email_record_id, r.local_path, r.ticket_name, r.file_digest, r.document_key, k.ticket_record_id "
      "FROM hotel_folios rf JOIN archive_tickets r ON r.ticket_record_id = rf.ticket_record_id, "
      "hotel_folios kf JOIN archive_tickets k ON k.ticket_record_id = kf.ticket_record_id "
      "WHERE rf.folio_id = ?1 AND kf.folio_id = ?2 AND r.email_record_id <> k.email_record_id "
      "AND r.ticket_type = '酒店水单' "
      "AND r.local_path IS NOT NULL AND r.local_path <> ''");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(removed_folio_id, kept_folio_id); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return {};
  const std::string email = st->column_text_or_empty(0), path = st->column_text_or_empty(1),
                    name = st->column_text_or_empty(2), kept = st->column_text_or_empty(5);
  const OptText digest = st->column_text(3), key = st->column_text(4);
  st = {};
  if (auto r = conn.execute(
          "INSERT INTO archive_ticket_copies (email_record_id, local_path, ticket_record_id, ticket_name, file_digest, "
          "document_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (email_record_id, local_path) "
          "DO UPDATE SET ticket_record_id = excluded.ticket_record_id",
          email, path, kept, name, digest, key);
      !r)
    return r;
  // The repeats the removed folio stood for are the kept one's now.
  return conn.execute(
      "UPDATE archive_ticket_copies SET ticket_record_id = ?1 WHERE ticket_record_id = "
      "(SELECT ticket_record_id FROM hotel_folios WHERE folio_id = ?2) AND email_record_id <> ?3",
      kept, removed_folio_id, email);
}

namespace {

bool file_opens(const std::string& path) {
  auto fd = lib::open_regular_file(path);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The folio the unification removed as a repeat of the folio ticket
// `ticket`: the ticket of the copy's mail at the copy's file, with its
// folio row; none when that is no folio ticket.
struct RemovedFolio {
  std::string ticket_record_id, folio_id;
  bool ticket_deleted = true;
};

RowResult<std::optional<RemovedFolio>> removed_folio_of_copy(Connection& conn, const TicketCopyRow& copy) {
  return db::first_mapped_row(
      conn,
      "SELECT t.ticket_record_id, f.folio_id, t.deleted_at IS NOT NULL "
      "FROM archive_tickets t JOIN hotel_folios f ON f.ticket_record_id = t.ticket_record_id "
      "WHERE t.email_record_id = ?1 AND t.local_path = ?2 AND t.ticket_type = '酒店水单' ORDER BY t.rowid LIMIT 1",
      [](const util::sqlite::Statement& st) -> RowResult<RemovedFolio> {
        return RemovedFolio{st.column_text_or_empty(0), st.column_text_or_empty(1),
                            st.column_int64(2).value_or(1) != 0};
      },
      copy.email_record_id, copy.local_path);
}

// The folio removed as a repeat of `kept_folio` is the live folio again, in
// every live stay that held the kept one (with the stay's invoices), and
// stands for the other mails' repeats from now on.
RowResult<void> bring_back_removed_folio(Connection& conn, const std::string& kept_ticket,
                                         const std::string& kept_folio, const RemovedFolio& removed,
                                         const std::unordered_set<std::string>& going) {
  if (auto r = conn.execute("UPDATE archive_tickets SET deleted_at = NULL, deleted_by = NULL, "
                            "updated_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?1",
                            removed.ticket_record_id);
      !r)
    return r;
  if (auto r = conn.execute("UPDATE hotel_folios SET deleted_at = NULL WHERE folio_id = ?1", removed.folio_id); !r)
    return r;
  auto stays = find_hotel_stays_by_folio_id(conn, kept_folio);
  if (!stays) return std::unexpected(stays.error());
  for (const auto& stay : *stays) {
    if (!stay.stay_id || stay.deleted_at) continue;
    auto folios = split_id_list(stay.related_folio_ids);
    std::erase(folios, removed.folio_id);
    std::replace(folios.begin(), folios.end(), kept_folio, removed.folio_id);
    if (auto r = hotel_stay::update_relations(conn, *stay.stay_id, stay.related_invoice_ids, join_id_list(folios)); !r)
      return std::unexpected(r.error());
  }
  // The other mails' repeats of the folio are the returned one's now.
  auto others = db::all_mapped_rows(
      conn, "SELECT email_record_id FROM archive_ticket_copies WHERE ticket_record_id = ?1",
      [](const util::sqlite::Statement& st) -> RowResult<std::string> { return st.column_text_or_empty(0); },
      kept_ticket);
  if (!others) return std::unexpected(others.error());
  for (const auto& email : *others)
    if (!going.contains(email))
      if (auto r = conn.execute("UPDATE archive_ticket_copies SET ticket_record_id = ?1 WHERE ticket_record_id = ?2 "
                                "AND email_record_id = ?3",
                                removed.ticket_record_id, kept_ticket, email);
          !r)
        return r;
  logger::info(fmt::format("[票据副本] 重复水单 {} 随邮件恢复为有效水单（原水单 {} 随邮件删除）", removed.folio_id,
                           kept_folio));
  return {};
}

}  // namespace

RowResult<std::uint64_t> hand_tickets_to_their_copies(Connection& conn,
                                                      const std::vector<std::string>& email_record_ids) {
  if (email_record_ids.empty()) return std::uint64_t{0};
  const std::unordered_set<std::string> going(email_record_ids.begin(), email_record_ids.end());
  std::uint64_t passed = 0;
  struct Ticket {
    std::string id, type;
    bool deleted = false;
  };
  for (const auto& email : email_record_ids) {
    auto tickets = db::all_mapped_rows(
        conn,
        "SELECT t.ticket_record_id, t.ticket_type, t.deleted_at IS NOT NULL FROM archive_tickets t "
        "WHERE t.email_record_id = ?1 AND EXISTS "
        "(SELECT 1 FROM archive_ticket_copies c WHERE c.ticket_record_id = t.ticket_record_id)",
        [](const util::sqlite::Statement& st) -> RowResult<Ticket> {
          return Ticket{st.column_text_or_empty(0), st.column_text_or_empty(1), st.column_int64(2).value_or(0) != 0};
        },
        email);
    if (!tickets) return std::unexpected(tickets.error());
    for (const auto& ticket : *tickets) {
      auto copies = db::all_mapped_rows(
          conn,
          "SELECT c.email_record_id, c.local_path, c.ticket_name, c.file_digest, c.document_key "
          "FROM archive_ticket_copies c JOIN archive_emails e ON e.email_record_id = c.email_record_id "
          "WHERE c.ticket_record_id = ?1 AND e.deleted_at IS NULL ORDER BY c.rowid",
          [](const util::sqlite::Statement& st) -> RowResult<TicketCopyRow> {
            return TicketCopyRow{st.column_text_or_empty(0), st.column_text_or_empty(1), st.column_text_or_empty(2),
                                 st.column_text(3), st.column_text(4)};
          },
          ticket.id);
      if (!copies) return std::unexpected(copies.error());
      std::erase_if(*copies, [&](const TicketCopyRow& c) { return going.contains(c.email_record_id); });
      if (copies->empty()) continue;
      // A folio ticket's copies are the folios the unification removed as
      // its repeats: the first whose file opens is the live folio again.
      // What the user deleted stays deleted: a deleted folio brings none back.
      const bool folio = ticket.type == "酒店水单";
      if (folio && ticket.deleted) continue;
      std::optional<std::string> kept_folio;
      if (folio) {
        auto found = conn.query_text("SELECT folio_id FROM hotel_folios WHERE ticket_record_id = ?1", ticket.id);
        if (!found) return std::unexpected(found.error());
        kept_folio = std::move(*found);
      }
      // The next copy whose file opens: the ticket never takes a file that
      // does not (a copy's file gone from the disk, a name no row follows).
      bool handed = false, missing = false;
      for (const auto& heir : *copies) {
        std::optional<RemovedFolio> removed;
        if (kept_folio) {
          auto found = removed_folio_of_copy(conn, heir);
          if (!found) return std::unexpected(found.error());
          // Only a folio the unification removed, still removed, returns;
          // a file of the same bytes (no folio of its own) takes the ticket
          // as any copy does.
          if (*found && !(*found)->ticket_deleted) continue;
          if (*found) removed = std::move(*found);
        }
        if (!file_opens(heir.local_path)) {
          logger::warn(fmt::format("[票据副本] 票据 {} 的副本文件无法打开，不交给邮件 {}: {}", ticket.id,
                                   heir.email_record_id, heir.local_path));
          missing = true;
          continue;
        }
        if (removed) {
          if (auto r = bring_back_removed_folio(conn, ticket.id, *kept_folio, *removed, going); !r)
            return std::unexpected(r.error());
        } else if (auto r = conn.execute(
                       // The ticket keeps its id, rows and links; deleted it stays deleted.
                       "UPDATE archive_tickets SET email_record_id = ?1, local_path = ?2, ticket_name = ?3, "
                       "file_digest = COALESCE(?4, file_digest), document_key = COALESCE(?5, document_key), "
                       "updated_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?6",
                       heir.email_record_id, heir.local_path, heir.ticket_name, heir.file_digest, heir.document_key,
                       ticket.id);
                   !r) {
          return std::unexpected(r.error());
        }
        if (auto r = conn.execute("DELETE FROM archive_ticket_copies WHERE email_record_id = ?1 AND local_path = ?2",
                                  heir.email_record_id, heir.local_path);
            !r)
          return std::unexpected(r.error());
        handed = true;
        ++passed;
        break;
      }
      if (!handed && missing)
        logger::warn(fmt::format("[票据副本] 票据 {} 没有可打开的副本文件，随邮件 {} 删除", ticket.id, email));
    }
  }
  return passed;
}

namespace {

// The types whose typed row never gives an older ticket an invoice key: a
// folio, a ride itinerary (matched by its bytes only), an air itinerary or a
// railway ticket (keyed by their own readers, never as "invoice:").
#define KVR_TYPES_KEYED_OTHERWISE "('酒店水单', '网约车行程单', '飞机行程单', '火车票')"

// An older ticket's typed invoice row, as the comparison of a mail's files
// reads it (each typed table holds at most one row per ticket), with the
// text its reading stored.
constexpr std::string_view kTypedInvoiceSelect =
    "SELECT COALESCE(h.invoice_code, r.invoice_code, d.invoice_code), "
    "COALESCE(h.invoice_number, r.invoice_number, d.invoice_number), "
    "COALESCE(h.total_amount, r.total_amount, d.total_amount), t.ocr_content, "
    "h.ticket_record_id IS NULL AND r.ticket_record_id IS NULL FROM archive_tickets t "
    "LEFT JOIN hotel_invoices h ON h.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN ride_hailing_invoices r ON r.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN dining_invoices d ON d.ticket_record_id = t.ticket_record_id "
    "WHERE t.ticket_record_id = ?1 AND t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE;

// A typed row `x` whose number has a key's shape.
#define KVR_KEY_NUMBER                                                                       \
  "trim(x.invoice_number) NOT GLOB '*[^0-9]*' AND (length(trim(x.invoice_number)) = 20 OR " \
  "(length(trim(x.invoice_number)) = 8 AND trim(COALESCE(x.invoice_code, '')) <> ''))"

// A typed row whose number looks like a key's, with a total in the row or in
// the stored reading (the composer decides), so that rows that can give no
// key are not looked at every start.
#define KVR_TYPED_KEY_ROW(table)                                                                  \
  "EXISTS (SELECT 1 FROM " table " x WHERE x.ticket_record_id = t.ticket_record_id AND " KVR_KEY_NUMBER \
  " AND ((trim(x.total_amount) GLOB '*[0-9]*' AND trim(x.total_amount) NOT GLOB '*[^0-9.,-]*') OR "     \
  "t.ocr_content LIKE '%价税合计%'))"

// A typed row whose number has a key's shape, whatever total it holds.
#define KVR_KEY_NUMBER_ROW(table) \
  "EXISTS (SELECT 1 FROM " table " x WHERE x.ticket_record_id = t.ticket_record_id AND " KVR_KEY_NUMBER ")"

// What an older ticket lacks: the digest of its file, or the invoice key its
// typed row gives. Tickets saved from now on have both where they can.
#define KVR_TICKET_LACKS_KEYS                                                                    \
  "((t.file_digest IS NULL AND t.local_path IS NOT NULL AND t.local_path <> '') OR "           \
  "(t.document_key IS NULL AND t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE " AND ("       \
  KVR_TYPED_KEY_ROW("hotel_invoices") " OR " KVR_TYPED_KEY_ROW("ride_hailing_invoices") " OR " \
  KVR_TYPED_KEY_ROW("dining_invoices") "))) "

// An older itinerary's key in the form kept before it held its flights
// ("air-ticket:" with the e-ticket number and the total only): rewritten
// once by the fill.
#define KVR_OLDER_AIR_KEY "(t.document_key GLOB 'air-ticket:*' AND t.document_key NOT GLOB 'air-ticket:*|*|*')"

// An itinerary row from which the program stores rides or money.
#define KVR_RIDES_STORED(x) \
  "(COALESCE(trim(" x ".trips_json), '') NOT IN ('', '[]') OR COALESCE(trim(" x ".total_amount), '') <> '')"

// A railway ticket, an air itinerary or a ride itinerary whose stored row
// may give its key (or tells that its text gives none).
#define KVR_TRAVEL_ROW_KEY_WANTED                                                                                  \
  "((t.ticket_type = '火车票' AND t.document_key IS NULL AND EXISTS (SELECT 1 FROM train_tickets x WHERE "          \
  "x.ticket_record_id = t.ticket_record_id)) OR (t.ticket_type = '飞机行程单' AND (t.document_key IS NULL OR "      \
  KVR_OLDER_AIR_KEY ") AND EXISTS (SELECT 1 FROM flight_tickets x WHERE x.ticket_record_id = t.ticket_record_id)) " \
  "OR (t.ticket_type = '网约车行程单' AND t.document_key IS NULL AND EXISTS (SELECT 1 FROM "                         \
  "ride_hailing_itineraries x WHERE x.ticket_record_id = t.ticket_record_id AND NOT " KVR_RIDES_STORED("x") ")))"

// A ticket whose stored rows cannot give the key its text gives: a ride
// itinerary with rides or money stored, an air itinerary still without its
// key (or with one of the older form), a railway ticket without it, an
// invoice whose typed row has a number of a key's shape but whose total was
// not read from what is stored.
#define KVR_TEXT_KEY_WANTED                                                                                         \
  "(t.local_path IS NOT NULL AND t.local_path <> '' AND ((t.ticket_type = '网约车行程单' AND t.document_key IS NULL " \
  "AND EXISTS (SELECT 1 FROM ride_hailing_itineraries x WHERE x.ticket_record_id = t.ticket_record_id AND "           \
  KVR_RIDES_STORED("x") ")) OR (t.ticket_type = '飞机行程单' AND (t.document_key IS NULL OR " KVR_OLDER_AIR_KEY      \
  ")) OR (t.ticket_type = '火车票' AND t.document_key IS NULL) OR (t.document_key IS NULL AND "                      \
  "t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE " AND (" KVR_KEY_NUMBER_ROW("hotel_invoices") " OR "             \
  KVR_KEY_NUMBER_ROW("ride_hailing_invoices") " OR " KVR_KEY_NUMBER_ROW("dining_invoices") "))))"

// The key of an older invoice as its text would give it, from what is
// stored: the 价税合计 its stored reading prints (an OCR reading prints it
// beside the pre-tax 合计金额), else the typed total where the row's reader
// took the printed total (the recogniser's 价税合计 of a hotel or ride
// invoice; never a dining row's, whose reader takes the first 合计 or 金额
// line, the pre-tax 合计金额 of an OCR reading); the red marks read there as
// the text key reads them. None where neither gives the total: the file's
// own text is read for it (`fill_keys_from_ticket_texts`).
std::optional<std::string> typed_invoice_key(InvoiceKey typed, const std::optional<std::string>& stored_text,
                                             bool typed_total_may_be_pre_tax) {
  std::optional<std::string> read_total;
  if (stored_text) {
    read_total = ticket_classifier::invoice_total_in_text(*stored_text);
    typed.reversal = ticket_classifier::is_red_reversal_text(*stored_text);
  }
  if (read_total)
    typed.amount = std::move(read_total);
  else if (typed_total_may_be_pre_tax)
    typed.amount = std::nullopt;
  return document_key_of(KeyedDocument::Invoice, typed);
}

// The fill under way, begun at the program's start: a copy check waits for
// it, so a stored ticket is never missed for want of its keys.
struct FillState {
  std::mutex mutex;
  std::condition_variable ended;
  int under_way = 0;
  TicketFileFill progress;  // of the fill running now
};
FillState& fill_state() {
  static FillState state;
  return state;
}

}  // namespace

StoreResult<bool> tickets_may_lack_file_keys() {
  return run_store_operation("读取票据文件失败: ", [](Connection& conn) -> RowResult<bool> {
    auto r = conn.query_int64(
        "SELECT EXISTS (SELECT 1 FROM archive_tickets t WHERE (t.file_digest IS NULL AND t.local_path IS NOT NULL AND "
        "t.local_path <> '') OR (t.document_key IS NULL AND t.ticket_type <> '酒店水单') OR " KVR_OLDER_AIR_KEY ")");
    if (!r) return std::unexpected(r.error());
    return r->value_or(0) != 0;
  });
}

StoreResult<bool> tickets_lacking_file_keys() {
  return run_store_operation("读取票据文件失败: ", [](Connection& conn) -> RowResult<bool> {
    auto r = conn.query_int64("SELECT EXISTS (SELECT 1 FROM archive_tickets t WHERE " KVR_TICKET_LACKS_KEYS ")");
    if (!r) return std::unexpected(r.error());
    return r->value_or(0) != 0;
  });
}

namespace {

// A ticket of the fill as read: the digest of its file and the key of its
// typed row, found outside the store's lock, written in a later batch.
struct FillRow {
  std::int64_t rowid = 0;
  std::string ticket_record_id, local_path;
  bool wants_digest = false, wants_key = false;
  std::optional<std::string> digest;
  // The digest of the typed row the key was composed from, to tell at the
  // write whether a run changed it meanwhile (the row's stored reading may
  // be long, and thousands of rows wait for their write).
  std::optional<std::string> typed;
  std::optional<std::string> key;
};

// An older invoice's typed row as the fill keys it: its number, code and
// total, its stored reading, and whether its total may be the pre-tax one.
struct TypedInvoiceRow {
  InvoiceKey key;
  OptText stored_text;
  bool total_may_be_pre_tax = true;
};

std::optional<std::string> typed_invoice_key(const TypedInvoiceRow& row) {
  return typed_invoice_key(row.key, row.stored_text, row.total_may_be_pre_tax);
}

std::string typed_row_digest(const TypedInvoiceRow& row) {
  std::string all;
  for (const OptText* part : {&row.key.code, &row.key.number, &row.key.amount, &row.stored_text}) {
    // Its length before each part: no two rows read alike.
    all += *part ? fmt::format("{}:", (*part)->size()) + **part : std::string("-");
    all += '|';
  }
  all += row.total_may_be_pre_tax ? '1' : '0';
  return util::sha256_hex(all);
}

RowResult<std::optional<TypedInvoiceRow>> typed_invoice_row(Connection& conn, const std::string& ticket_record_id) {
  return db::first_mapped_row(
      conn, std::string(kTypedInvoiceSelect),
      [](const util::sqlite::Statement& st) -> RowResult<TypedInvoiceRow> {
        return TypedInvoiceRow{InvoiceKey{st.column_text(0), st.column_text(1), st.column_text(2)}, st.column_text(3),
                               st.column_int64(4).value_or(1) != 0};
      },
      ticket_record_id);
}

// Where the fill reads: a connection of its own to the store's file, so that
// no read of it waits behind a command holding the shared connection (and no
// command behind it); a store with no file (opened in memory) is read on the
// shared connection in short frames.
class FillReader {
 public:
  FillReader() {
    auto manager = db::database_manager();
    if (!manager || manager->path().empty()) return;
    if (auto conn = db::open_job_connection(manager->path()))
      own_.emplace(std::move(*conn));
    else
      logger::warn("[票据明细] 补全票据文件摘要改用共享连接读取: " + conn.error());
  }

  // `body` in one read transaction (one snapshot).
  template <class Body,
            class T = typename detail::store_result_value<std::invoke_result_t<Body&, Connection&>>::type>
  StoreResult<T> read(Body&& body) {
    constexpr std::string_view kPrefix = "读取票据文件失败: ";
    if (!own_) return run_store_operation(kPrefix, std::forward<Body>(body));
    if (auto b = detail::begin_deferred(*own_); !b)
      return StoreResult<T>(std::unexpect, std::string(kPrefix) + b.error());
    auto result = body(*own_);
    // A read transaction: its end cannot lose anything.
    detail::rollback_if_open(*own_);
    if (!result) return StoreResult<T>(std::unexpect, std::string(kPrefix) + result.error());
    return result;
  }

 private:
  std::optional<Connection> own_;
};

// Up to `batch` tickets lacking keys after rowid `after`, with their typed
// rows' keys composed, on the reader; then their files' digests, read
// outside any frame.
StoreResult<std::vector<FillRow>> read_fill_rows(FillReader& reader, std::int64_t after, std::size_t batch) {
  auto rows = reader.read([&](Connection& conn) -> RowResult<std::vector<FillRow>> {
    auto found = db::all_mapped_rows(
        conn,
        "SELECT t.rowid, t.ticket_record_id, t.local_path, t.file_digest IS NULL AND t.local_path IS NOT NULL AND "
        "t.local_path <> '', t.document_key IS NULL FROM archive_tickets t WHERE t.rowid > ?1 AND " KVR_TICKET_LACKS_KEYS
        "ORDER BY t.rowid LIMIT ?2",
        [](const util::sqlite::Statement& st) -> RowResult<FillRow> {
          FillRow row;
          row.rowid = st.column_int64(0).value_or(0);
          row.ticket_record_id = st.column_text_or_empty(1);
          row.local_path = st.column_text_or_empty(2);
          row.wants_digest = st.column_int64(3).value_or(0) != 0;
          row.wants_key = st.column_int64(4).value_or(0) != 0;
          return row;
        },
        after, static_cast<std::int64_t>(batch));
    if (!found) return std::unexpected(found.error());
    for (FillRow& row : *found) {
      if (!row.wants_key) continue;
      // The typed row, never the file: an older ticket's file is not read
      // again for its key.
      auto typed = typed_invoice_row(conn, row.ticket_record_id);
      if (!typed) return std::unexpected(typed.error());
      if (!*typed) continue;
      row.key = typed_invoice_key(**typed);
      row.typed = typed_row_digest(**typed);
    }
    return std::move(*found);
  });
  if (!rows) return rows;
  for (FillRow& row : *rows)
    if (row.wants_digest)
      if (auto bytes = lib::read_whole_file(row.local_path)) row.digest = digest_of_file_bytes(*bytes);
  return rows;
}

// Writes what `rows` found in one short frame holding the write lock: a
// digest only while the ticket still names the file read (a run may have
// given it another meanwhile), a key only where none is kept and from the
// typed row as it is now. Answers how many files could not be read or were
// empty (left for the next start).
StoreResult<std::size_t> write_fill_rows(const std::vector<FillRow>& rows) {
  std::size_t files_left = 0;
  for (const FillRow& row : rows)
    if (row.wants_digest && !row.digest) ++files_left;
  static constexpr std::string_view kPrefix = "保存票据文件摘要失败: ";
  auto written = run_store_steps_for_writing(&kPrefix, [&](Connection& conn) -> RowResult<void> {
    for (const FillRow& row : rows) {
      if (row.digest)
        if (auto r = conn.execute(
                "UPDATE archive_tickets SET file_digest = ?1 WHERE ticket_record_id = ?2 AND file_digest IS NULL AND "
                "local_path = ?3",
                *row.digest, row.ticket_record_id, row.local_path);
            !r)
          return r;
      if (!row.typed) continue;
      auto now = typed_invoice_row(conn, row.ticket_record_id);
      if (!now) return std::unexpected(now.error());
      if (!*now) continue;
      const std::optional<std::string> key =
          typed_row_digest(**now) == *row.typed ? row.key : typed_invoice_key(**now);
      if (key)
        if (auto r = conn.execute(
                "UPDATE archive_tickets SET document_key = ?1 WHERE ticket_record_id = ?2 AND document_key IS NULL",
                *key, row.ticket_record_id);
            !r)
          return r;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return files_left;
}

std::string count_with_commas(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

StoreResult<std::optional<FilledBatch>> fill_ticket_file_digests_after(std::int64_t after, std::size_t batch) {
  FillReader reader;
  auto rows = read_fill_rows(reader, after, batch);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<FilledBatch>{};
  auto left = write_fill_rows(*rows);
  if (!left) return std::unexpected(left.error());
  return std::optional<FilledBatch>(FilledBatch{rows->back().rowid, *left});
}

std::string ticket_file_fill_wait_line(const TicketFileFill& fill) {
  constexpr std::string_view kWaiting = "等待早先票据文件的摘要补全…";
  if (!fill.total) return std::string(kWaiting);
  return fmt::format("{} {}/{}", kWaiting, count_with_commas(std::min(fill.done, *fill.total)),
                     count_with_commas(*fill.total));
}

namespace {

// What the fill found is written once kFillWriteRows are pending or
// kFillWriteEvery has passed, in one short frame (about a tenth of a second):
// a command in progress delays the fill once a write, never once a batch,
// and a command waits at most a write.
constexpr std::size_t kFillWriteRows = 5000;
constexpr auto kFillWriteEvery = std::chrono::seconds(2);

// The fill on `reader`; `beside` (the program's start) first counts on it
// what lacks keys, and with none does nothing, not even a log line.
void fill_on(FillReader& reader, bool beside) {
  // How many tickets there are to fill, for the line of a run that waits.
  auto total = reader.read([](Connection& conn) {
    return conn.query_int64("SELECT COUNT(*) FROM archive_tickets t WHERE " KVR_TICKET_LACKS_KEYS);
  });
  if (total && *total) {
    FillState& state = fill_state();
    std::lock_guard<std::mutex> g(state.mutex);
    state.progress = TicketFileFill{0, static_cast<std::uint64_t>(std::max<std::int64_t>(**total, 0))};
  }
  if (beside) {
    if (!total || !*total || **total == 0) return;
    logger::info("[票据明细] 开始在后台补全早先票据文件的摘要");
  }
  const auto told_done = [](std::uint64_t rows) {
    FillState& state = fill_state();
    std::lock_guard<std::mutex> g(state.mutex);
    state.progress.done += rows;
  };
  // Files are read in batches of kReadRows, written as kFillWriteRows says.
  constexpr std::size_t kReadRows = 500;
  std::int64_t after = 0;
  // Bounded by the rows: each batch moves past the rows it looked at.
  std::uint64_t batches = 0;
  std::uint64_t files_left = 0;
  std::vector<FillRow> pending;
  auto last_write = std::chrono::steady_clock::now();
  const auto write_pending = [&]() -> StoreResult<void> {
    if (pending.empty()) return {};
    auto left = write_fill_rows(pending);
    if (!left) return std::unexpected(left.error());
    files_left += *left;
    ++batches;
    told_done(pending.size());
    pending.clear();
    last_write = std::chrono::steady_clock::now();
    return {};
  };
  while (true) {
    auto next = read_fill_rows(reader, after, kReadRows);
    if (!next) {
      // What was found is kept; the rest is left for the next start, which
      // takes up what is still missing.
      (void)write_pending();
      logger::warn("[票据明细] 补全票据文件摘要中断: " + next.error());
      return;
    }
    const bool last = next->empty();
    if (!last) {
      after = next->back().rowid;
      std::move(next->begin(), next->end(), std::back_inserter(pending));
    }
    if (last || pending.size() >= kFillWriteRows || std::chrono::steady_clock::now() - last_write >= kFillWriteEvery)
      if (auto w = write_pending(); !w) {
        logger::warn("[票据明细] 补全票据文件摘要中断: " + w.error());
        return;
      }
    if (last) break;
  }
  if (files_left == 0)
    logger::info(fmt::format("[票据明细] 早先票据文件的摘要已补全（{} 批）", batches));
  else
    logger::warn(fmt::format("[票据明细] 早先票据文件的摘要补全到此（{} 批）：{} 个文件无法读取或为空，下次启动时再补",
                             batches, files_left));
}

}  // namespace

void fill_missing_ticket_file_digests() {
  FillReader reader;
  fill_on(reader, false);
}

namespace {

// An amount as a stored row writes it ("¥626.00", "CNY 1,410.00"), as the
// text reader writes it.
std::optional<std::string> row_amount(const OptText& stored) {
  if (!stored) return std::nullopt;
  std::string s(*stored);
  for (std::string_view mark : {"¥", "￥", "CNY", "元"})
    for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.erase(at, mark.size());
  const std::string amount = ticket_classifier::format_amount_text(s);
  if (!is_written_amount(amount)) return std::nullopt;
  return amount;
}

// What a railway ticket's, an air itinerary's or a ride itinerary's stored
// row tells of its key.
struct TravelRow {
  std::int64_t rowid = 0;
  std::string ticket_record_id, ticket_type;
  OptText document_key;
  OptText train_number, train_total;                                                  // train_tickets
  OptText air_number, eticket, flight_number, departure_date, air_total, description;  // flight_tickets
};

// The key the same file gets on arrival, as far as the row gives it: a
// railway e-invoice's from its 20-digit number and 票价, an older air
// itinerary's (no number) from its e-ticket number, its one flight with its
// day, and its total. "" for a ride itinerary from which nothing is counted
// (its text gives no key); none where the row cannot tell and the file's own
// text is to be read: a railway ticket without such a number, an air
// itinerary whose row holds a number (a recogniser's reference or serial
// number of an older itinerary, which prints none of its own, reads as one).
std::optional<std::string> travel_row_key(const TravelRow& row) {
  if (row.ticket_type == "火车票") {
    const std::string number = copy_key_trimmed(row.train_number);
    if (number.size() != 20) return std::nullopt;
    return document_key_of(KeyedDocument::Invoice, InvoiceKey{std::nullopt, number, row_amount(row.train_total)});
  }
  if (row.ticket_type == "网约车行程单") return std::string();
  const auto amount = row_amount(row.air_total);
  if (!amount || !copy_key_trimmed(row.air_number).empty()) return std::nullopt;
  // One row holds one flight: an itinerary of more legs is read from its text.
  if (row.description && row.description->find("段2") != std::string::npos) return std::nullopt;
  const auto flight = pdf_extractor::flight_of_row(copy_key_trimmed(row.flight_number),
                                                   copy_key_trimmed(row.departure_date));
  if (!flight) return std::nullopt;
  InvoiceKey key{std::nullopt, std::nullopt, amount};
  key.ticket_number = copy_key_trimmed(row.eticket);
  key.flights = *flight;
  return document_key_of(KeyedDocument::AirItinerary, key);
}

// A key found by a phase of the fill, written only where the ticket's key is
// still the one read (a run may have given one meanwhile) and, for a key
// read from a file, while the ticket still names that file.
struct FoundKey {
  std::string ticket_record_id;
  std::string key;
  OptText was;
  OptText local_path;
};

// Keys found, written together as the digests are: once kFillWriteRows wait
// or kFillWriteEvery has passed, in one short frame holding the write lock, so a
// command in progress delays the fill once a write, never once a batch.
class PendingKeys {
 public:
  void add(FoundKey key) { keys_.push_back(std::move(key)); }
  bool due() const {
    return keys_.size() >= kFillWriteRows || std::chrono::steady_clock::now() - last_write_ >= kFillWriteEvery;
  }
  StoreResult<void> write() {
    if (keys_.empty()) return {};
    static constexpr std::string_view kPrefix = "保存票据文件摘要失败: ";
    auto written = run_store_steps_for_writing(&kPrefix, [&](Connection& conn) -> RowResult<void> {
      for (const FoundKey& k : keys_)
        if (auto r = conn.execute("UPDATE archive_tickets SET document_key = ?1 WHERE ticket_record_id = ?2 AND "
                                  "document_key IS ?3 AND (?4 IS NULL OR local_path = ?4)",
                                  k.key, k.ticket_record_id, k.was, k.local_path);
            !r)
          return r;
      return {};
    });
    if (!written) return written;
    keys_.clear();
    last_write_ = std::chrono::steady_clock::now();
    return {};
  }

 private:
  std::vector<FoundKey> keys_;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

// The row keys of older railway tickets and air and ride itineraries, read
// on the fill's reader batch by batch (no file is read), written as
// `PendingKeys` writes. Keys of the older air form are rewritten where the
// row gives the new one.
StoreResult<void> fill_travel_row_keys(FillReader& reader) {
  constexpr std::int64_t kBatch = 500;
  std::int64_t after = 0;
  std::uint64_t written_keys = 0;
  PendingKeys pending;
  while (true) {
    auto rows = reader.read([&](Connection& conn) {
      return db::all_mapped_rows(
          conn,
          "SELECT t.rowid, t.ticket_record_id, t.ticket_type, t.document_key, tr.invoice_number, tr.total_amount, "
          "f.invoice_number, f.ticket_number, f.flight_number, f.departure_date, f.total_amount, f.description "
          "FROM archive_tickets t LEFT JOIN train_tickets tr ON tr.ticket_record_id = t.ticket_record_id "
          "LEFT JOIN flight_tickets f ON f.ticket_record_id = t.ticket_record_id "
          "WHERE t.rowid > ?1 AND " KVR_TRAVEL_ROW_KEY_WANTED " ORDER BY t.rowid LIMIT ?2",
          [](const util::sqlite::Statement& st) -> RowResult<TravelRow> {
            return TravelRow{st.column_int64(0).value_or(0), st.column_text_or_empty(1), st.column_text_or_empty(2),
                             st.column_text(3), st.column_text(4), st.column_text(5), st.column_text(6),
                             st.column_text(7), st.column_text(8), st.column_text(9), st.column_text(10),
                             st.column_text(11)};
          },
          after, kBatch);
    });
    if (!rows) {
      // What was found is kept.
      (void)pending.write();
      return std::unexpected(rows.error());
    }
    const bool last = rows->empty();
    if (!last) after = rows->back().rowid;
    for (const TravelRow& row : *rows) {
      auto key = travel_row_key(row);
      // Left for the text; an older air key stays until the text gives its new one.
      if (!key) continue;
      if (!key->empty()) ++written_keys;
      pending.add(FoundKey{row.ticket_record_id, std::move(*key), row.document_key, std::nullopt});
    }
    if (last || pending.due())
      if (auto w = pending.write(); !w) return w;
    if (last) break;
  }
  if (written_keys > 0)
    logger::info(fmt::format("[票据明细] 早先火车票与行程单的键已由其明细补全（{} 张）", written_keys));
  return {};
}

StoreResult<bool> tickets_lacking_document_keys(FillReader& reader) {
  return reader.read([](Connection& conn) -> RowResult<bool> {
    auto r = conn.query_int64("SELECT EXISTS (SELECT 1 FROM archive_tickets t WHERE " KVR_TRAVEL_ROW_KEY_WANTED
                              ") OR EXISTS (SELECT 1 FROM archive_tickets t WHERE " KVR_TEXT_KEY_WANTED ")");
    if (!r) return std::unexpected(r.error());
    return r->value_or(0) != 0;
  });
}

// The keys of the tickets whose rows cannot give them, from their files'
// own text (read outside any frame), with a log line of its own and the
// waiting run's count following this phase.
void fill_keys_from_ticket_texts(FillReader& reader) {
  auto wanted = reader.read([](Connection& conn) -> RowResult<std::int64_t> {
    auto r = conn.query_int64("SELECT COUNT(*) FROM archive_tickets t WHERE " KVR_TEXT_KEY_WANTED);
    if (!r) return std::unexpected(r.error());
    return r->value_or(0);
  });
  if (!wanted) {
    logger::warn("[票据明细] 读取早先票据的文本以补全其键中断: " + wanted.error());
    return;
  }
  if (*wanted <= 0) return;
  const auto total = static_cast<std::uint64_t>(*wanted);
  logger::info(fmt::format("[票据明细] 读取 {} 张早先票据的文件文本以补全其键", total));
  {
    FillState& state = fill_state();
    std::lock_guard<std::mutex> g(state.mutex);
    state.progress = TicketFileFill{0, total};
  }
  struct Row {
    std::int64_t rowid = 0;
    std::string ticket_record_id, ticket_type, local_path;
    OptText document_key;
  };
  constexpr std::int64_t kBatch = 50;
  // Told every so many tickets, and at the end.
  constexpr std::uint64_t kTellEvery = 500;
  std::int64_t after = 0;
  std::uint64_t done = 0, left = 0, told = 0;
  PendingKeys pending;
  while (true) {
    auto rows = reader.read([&](Connection& conn) {
      return db::all_mapped_rows(
          conn,
          "SELECT t.rowid, t.ticket_record_id, t.ticket_type, t.local_path, t.document_key FROM archive_tickets t "
          "WHERE t.rowid > ?1 AND " KVR_TEXT_KEY_WANTED " ORDER BY t.rowid LIMIT ?2",
          [](const util::sqlite::Statement& st) -> RowResult<Row> {
            return Row{st.column_int64(0).value_or(0), st.column_text_or_empty(1), st.column_text_or_empty(2),
                       st.column_text_or_empty(3), st.column_text(4)};
          },
          after, kBatch);
    });
    if (!rows) {
      (void)pending.write();
      logger::warn("[票据明细] 读取早先票据的文本以补全其键中断: " + rows.error());
      return;
    }
    const bool last = rows->empty();
    if (!last) after = rows->back().rowid;
    // "" tells that the file's text gives no key (never read again); a file
    // that cannot be read keeps nothing and is read at the next start.
    for (const Row& row : *rows) {
      auto bytes = lib::read_whole_file(row.local_path);
      if (!bytes || bytes->empty()) {
        ++left;
        continue;
      }
      std::optional<std::string> key;
      if (bytes->starts_with("%PDF"))
        if (auto text = pdf_extractor::pdf_plain_text(*bytes)) key = document_key_in_text(*text, row.ticket_type);
      pending.add(FoundKey{row.ticket_record_id, key.value_or(std::string()), row.document_key, row.local_path});
    }
    if (last || pending.due())
      if (auto w = pending.write(); !w) {
        logger::warn("[票据明细] 读取早先票据的文本以补全其键中断: " + w.error());
        return;
      }
    done += rows->size();
    {
      FillState& state = fill_state();
      std::lock_guard<std::mutex> g(state.mutex);
      state.progress.done = done;
    }
    if (done - told >= kTellEvery) {
      told = done;
      logger::info(fmt::format("[票据明细] 读取早先票据的文本以补全其键… {}/{}", done, total));
    }
    if (last) break;
  }
  if (left == 0)
    logger::info(fmt::format("[票据明细] 早先票据的文本键已补全（{} 张）", done));
  else
    logger::warn(fmt::format("[票据明细] 早先票据的文本键补全到此（{} 张）：{} 个文件无法读取或为空，下次启动时再补",
                             done, left));
}

void fill_missing_document_keys(FillReader& reader) {
  if (auto lacking = tickets_lacking_document_keys(reader); !lacking || !*lacking) return;
  if (auto r = fill_travel_row_keys(reader); !r) {
    logger::warn("[票据明细] 补全早先火车票与行程单的键中断: " + r.error());
    return;
  }
  fill_keys_from_ticket_texts(reader);
}

}  // namespace

StoreResult<bool> tickets_lacking_document_keys() {
  FillReader reader;
  return tickets_lacking_document_keys(reader);
}

void fill_keys_from_ticket_texts() {
  FillReader reader;
  fill_keys_from_ticket_texts(reader);
}

void fill_missing_document_keys() {
  FillReader reader;
  fill_missing_document_keys(reader);
}

void start_filling_missing_ticket_file_digests(const std::function<void(std::function<void()>)>& spawn) {
  FillState& state = fill_state();
  {
    std::lock_guard<std::mutex> g(state.mutex);
    ++state.under_way;
  }
  // Ends the fill's mark once the job has run, or when it is dropped unrun.
  auto mark = std::shared_ptr<void>(nullptr, [](void*) {
    FillState& s = fill_state();
    {
      std::lock_guard<std::mutex> g(s.mutex);
      if (--s.under_way == 0) s.progress = {};
    }
    s.ended.notify_all();
  });
  spawn([mark]() mutable {
    // The exact look, beside the program: a heavy user's start waits for none.
    FillReader reader;
    fill_on(reader, true);
    fill_missing_document_keys(reader);
    mark.reset();
  });
}

void wait_for_ticket_file_digest_fill(const std::function<void(const std::string&)>& on_wait,
                                      std::chrono::milliseconds tell_every) {
  // Told again while the fill goes on, so a long wait is seen to move.
  FillState& state = fill_state();
  std::unique_lock<std::mutex> g(state.mutex);
  while (state.under_way != 0) {
    const std::string line = ticket_file_fill_wait_line(state.progress);
    g.unlock();
    on_wait(line);
    g.lock();
    state.ended.wait_for(g, tell_every, [&] { return state.under_way == 0; });
  }
}

}  // namespace kvr::archive_record_service
