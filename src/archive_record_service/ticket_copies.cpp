#include "archive_record_service/ticket_copies.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/invoice_key.h"
#include "archive_record_service/mail_ticket_files.h"
#include "db/rows.h"
#include "hotel_stay/stay_repository.h"
#include "lib/file_io.h"
#include "logger/logger.h"
#include "pdf_extractor/pdf_text.h"
#include "pdf_extractor/ride_itinerary.h"
#include "ticket_classifier/document_text.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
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
// printing none, its e-ticket number under a prefix of its own, so that it
// meets older itineraries only.
std::optional<std::string> air_itinerary_id(const InvoiceKey& key) {
  const std::string number = copy_key_trimmed(key.number);
  if (number.empty()) {
    const std::string ticket = copy_key_trimmed(key.ticket_number);
    if (!copy_key_digits(ticket)) return std::nullopt;
    return "air-ticket:" + ticket;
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
  // An itinerary is known by its text only where the text gives a ride: a
  // scan's app mark or a template line is the same in every file of its
  // kind, and such a file is known by its bytes alone.
  if (kind == "网约车行程单" || read == DocumentKind::RideItinerary) {
    if (!pdf_extractor::itinerary_reads_a_ride(text)) return std::nullopt;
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
    "COALESCE(h.total_amount, r.total_amount, d.total_amount), t.ocr_content FROM archive_tickets t "
    "LEFT JOIN hotel_invoices h ON h.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN ride_hailing_invoices r ON r.ticket_record_id = t.ticket_record_id "
    "LEFT JOIN dining_invoices d ON d.ticket_record_id = t.ticket_record_id "
    "WHERE t.ticket_record_id = ?1 AND t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE;

// A typed row whose number looks like a key's, with a total in the row or in
// the stored reading (the composer decides), so that rows that can give no
// key are not looked at every start.
#define KVR_TYPED_KEY_ROW(table)                                                              \
  "EXISTS (SELECT 1 FROM " table " x WHERE x.ticket_record_id = t.ticket_record_id AND "   \
  "trim(x.invoice_number) NOT GLOB '*[^0-9]*' AND (length(trim(x.invoice_number)) = 20 OR " \
  "(length(trim(x.invoice_number)) = 8 AND trim(COALESCE(x.invoice_code, '')) <> '')) AND " \
  "((trim(x.total_amount) GLOB '*[0-9]*' AND trim(x.total_amount) NOT GLOB '*[^0-9.,-]*') OR " \
  "t.ocr_content LIKE '%价税合计%'))"

// What an older ticket lacks: the digest of its file, or the invoice key its
// typed row gives. Tickets saved from now on have both where they can.
#define KVR_TICKET_LACKS_KEYS                                                                    \
  "((t.file_digest IS NULL AND t.local_path IS NOT NULL AND t.local_path <> '') OR "           \
  "(t.document_key IS NULL AND t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE " AND ("       \
  KVR_TYPED_KEY_ROW("hotel_invoices") " OR " KVR_TYPED_KEY_ROW("ride_hailing_invoices") " OR " \
  KVR_TYPED_KEY_ROW("dining_invoices") "))) "

// The key of an older invoice from its typed row: its number and code, and
// its total, or where the row holds none (the dining reader takes only a
// 合计 or 金额 line), the 价税合计 its stored reading gives, the red marks
// read there as the text key reads them.
std::optional<std::string> typed_invoice_key(InvoiceKey typed, const std::optional<std::string>& stored_text) {
  if (stored_text) {
    if (!typed.amount || util::text::trim(*typed.amount).empty())
      typed.amount = ticket_classifier::invoice_total_in_text(*stored_text);
    typed.reversal = ticket_classifier::is_red_reversal_text(*stored_text);
  }
  return document_key_of(KeyedDocument::Invoice, typed);
}

// The fill under way, begun at the program's start: a copy check waits for
// it, so a stored ticket is never missed for want of its keys.
struct FillState {
  std::mutex mutex;
  std::condition_variable ended;
  int under_way = 0;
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
        "t.local_path <> '') OR (t.document_key IS NULL AND t.ticket_type NOT IN " KVR_TYPES_KEYED_OTHERWISE "))");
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

StoreResult<std::optional<FilledBatch>> fill_ticket_file_digests_after(std::int64_t after, std::size_t batch) {
  struct Row {
    std::int64_t rowid = 0;
    std::string ticket_record_id, local_path;
    bool wants_digest = false, wants_key = false;
  };
  auto rows = run_store_operation("读取票据文件失败: ", [&](Connection& conn) {
    return db::all_mapped_rows(
        conn,
        "SELECT t.rowid, t.ticket_record_id, t.local_path, t.file_digest IS NULL AND t.local_path IS NOT NULL AND "
        "t.local_path <> '', t.document_key IS NULL FROM archive_tickets t WHERE t.rowid > ?1 AND " KVR_TICKET_LACKS_KEYS
        "ORDER BY t.rowid LIMIT ?2",
        [](const util::sqlite::Statement& st) -> RowResult<Row> {
          return Row{st.column_int64(0).value_or(0), st.column_text_or_empty(1), st.column_text_or_empty(2),
                     st.column_int64(3).value_or(0) != 0, st.column_int64(4).value_or(0) != 0};
        },
        after, static_cast<std::int64_t>(batch));
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<FilledBatch>{};
  FilledBatch done;
  done.last_rowid = rows->back().rowid;
  // The files are read outside the store's lock; a file that cannot be read
  // or is empty is left for the next start.
  std::vector<std::optional<std::string>> digests(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (!(*rows)[i].wants_digest) continue;
    if (auto bytes = lib::read_whole_file((*rows)[i].local_path)) digests[i] = digest_of_file_bytes(*bytes);
    if (!digests[i]) ++done.files_left;
  }
  auto written = run_store_operation("保存票据文件摘要失败: ", [&](Connection& conn) -> RowResult<void> {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Row& row = (*rows)[i];
      // Only where the ticket still names the file read: a run may have
      // given it another meanwhile.
      if (digests[i])
        if (auto r = conn.execute(
                "UPDATE archive_tickets SET file_digest = ?1 WHERE ticket_record_id = ?2 AND file_digest IS NULL AND "
                "local_path = ?3",
                *digests[i], row.ticket_record_id, row.local_path);
            !r)
          return r;
      if (!row.wants_key) continue;
      // The typed row as it is now, never the file: an older ticket's file
      // is not read again for its key.
      auto typed = db::first_mapped_row(
          conn, std::string(kTypedInvoiceSelect),
          [](const util::sqlite::Statement& st) -> RowResult<std::pair<InvoiceKey, OptText>> {
            return std::pair{InvoiceKey{st.column_text(0), st.column_text(1), st.column_text(2)}, st.column_text(3)};
          },
          row.ticket_record_id);
      if (!typed) return std::unexpected(typed.error());
      if (!*typed) continue;
      if (auto key = typed_invoice_key((*typed)->first, (*typed)->second))
        if (auto r = conn.execute(
                "UPDATE archive_tickets SET document_key = ?1 WHERE ticket_record_id = ?2 AND document_key IS NULL",
                *key, row.ticket_record_id);
            !r)
          return r;
    }
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return std::optional<FilledBatch>(done);
}

void fill_missing_ticket_file_digests() {
  constexpr std::size_t kBatch = 200;
  std::int64_t after = 0;
  // Bounded by the rows: each batch moves past the rows it looked at.
  std::uint64_t batches = 0;
  std::uint64_t files_left = 0;
  while (true) {
    auto next = fill_ticket_file_digests_after(after, kBatch);
    if (!next) {
      // Left for the next start, which takes up what is still missing.
      logger::warn("[票据明细] 补全票据文件摘要中断: " + next.error());
      return;
    }
    if (!*next) break;
    after = (*next)->last_rowid;
    files_left += (*next)->files_left;
    ++batches;
  }
  if (files_left == 0)
    logger::info(fmt::format("[票据明细] 早先票据文件的摘要已补全（{} 批）", batches));
  else
    logger::warn(fmt::format("[票据明细] 早先票据文件的摘要补全到此（{} 批）：{} 个文件无法读取或为空，下次启动时再补",
                             batches, files_left));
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
      --s.under_way;
    }
    s.ended.notify_all();
  });
  spawn([mark]() mutable {
    // The exact look, beside the program: a heavy user's start waits for none.
    if (auto lacking = tickets_lacking_file_keys(); lacking && *lacking) {
      logger::info("[票据明细] 开始在后台补全早先票据文件的摘要");
      fill_missing_ticket_file_digests();
    }
    mark.reset();
  });
}

void wait_for_ticket_file_digest_fill(const std::function<void()>& on_wait) {
  FillState& state = fill_state();
  std::unique_lock<std::mutex> g(state.mutex);
  if (state.under_way == 0) return;
  g.unlock();
  on_wait();
  g.lock();
  state.ended.wait(g, [&] { return state.under_way == 0; });
}

}  // namespace kvr::archive_record_service
