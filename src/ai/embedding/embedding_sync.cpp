/*
 * Brings the rows of ticket_embeddings up to date, one ticket at a time. select_tickets gathers
 * the whole work list first; process_ticket then maps the ticket's label to a type code, loads the
 * facts for that code, renders documents, embeds them and swaps the rows in a transaction. A
 * failing ticket is counted and reported, and the loop goes on with the next. The flags
 * embedding_synced and last_embedded_at link the runs: the query for unsynced tickets reads them,
 * and a successful ticket sets both.
 */
#include "ai/embedding/embedding_sync.h"

#include "ai/document.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/ticket_readers.h"
#include "util/crypto.h"
#include "util/sqlite.h"

#include <fmt/format.h>

namespace kvr::ai::embedding {

namespace {

namespace ars = archive_record_service;

// An empty list differs from no list: it selects nothing, while nullopt runs the query for
// unsynced tickets. An id listed twice is loaded, and later embedded, twice.
std::expected<std::vector<ars::ArchiveTicket>, std::string> select_tickets(
    util::sqlite::Connection& db, const std::optional<std::vector<std::string>>& ids) {
  std::vector<ars::ArchiveTicket> out;
  if (ids) {
    for (const auto& id : *ids) {
      auto t = ars::load_archive_ticket_by_record_id(db, id);
      if (t && *t) out.push_back(std::move(**t));  // a missing row or a read error skips the id
    }
    return out;
  }
  // A NULL flag or a missing last_embedded_at also counts as unsynced. The mapper below gets just
  // the statement, so this column list and what it reads must agree.
  auto st = db.prepare(
      "SELECT ticket_record_id, email_record_id, ticket_name, ticket_type, attachment_index, attachment_type, "
      "local_path, cloud_path, ocr_status, ocr_error_message, ocr_content, is_manually_edited, deleted_at, created_at "
      "FROM archive_tickets WHERE deleted_at IS NULL "
      "AND (embedding_synced = 0 OR embedding_synced IS NULL OR last_embedded_at IS NULL)");
  if (!st) return std::unexpected("Failed to prepare unsynced query: " + st.error());
  for (bool first = true;; first = false) {
    // The first step is the one that starts the query, so its error is worded as a failed query;
    // errors of later steps are worded as failed collection.
    auto row = st->step();
    if (!row) {
      return std::unexpected(std::string(first ? "Failed to query unsynced tickets: "
                                               : "Failed to collect unsynced tickets: ") +
                             row.error());
    }
    if (!*row) break;
    auto t = ars::map_archive_ticket_row(*st);
    if (!t) return std::unexpected("Failed to collect unsynced tickets: " + t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// The values go in by position, so their order must follow HotelInvoiceFacts.
HotelInvoiceFacts invoice_facts(const db::InvoiceRow& r) {
  return {r.seller_name, r.invoice_date, r.total_amount, r.purchaser_name};
}

// Loads the extra facts for a code from embedding_type_code. Codes without a branch, such as
// train_ticket or catering, give empty facts, and the documents are then built from the ticket's
// name, type and OCR text.
TicketFacts typed_facts(util::sqlite::Connection& db, const std::string& code, const std::string& id) {
  TicketFacts f;
  // A reader's error counts as "no row".
  if (code == "flight_ticket") {
    if (auto r = ars::load_flight_ticket_by_ticket_record_id(db, id); r && *r) {
      const auto& x = **r;
      f.flight = FlightFacts{x.airline,        x.flight_number,  x.origin,       x.destination,
                             x.departure_date, x.passenger_name, x.total_amount, x.description};
    }
  } else if (code == "hotel_invoice") {
    if (auto r = ars::load_hotel_invoice_by_ticket_record_id(db, id); r && *r) f.hotel_invoice = invoice_facts(**r);
  } else if (code == "hotel_folio") {
    if (auto r = ars::load_hotel_folio_by_ticket_record_id(db, id); r && *r) {
      const auto& x = **r;
      f.hotel_folio =
          HotelFolioFacts{x.hotel_name, x.guest_name, x.check_in_date, x.check_out_date, x.room_number, x.total_amount};
    }
  } else if (code == "ride_hailing") {
    if (auto r = ars::load_ride_hailing_itinerary_by_ticket_record_id(db, id); r && *r) {
      const auto& x = **r;
      // The fourth fact stays unset, but its slot must be kept because the values after it go in
      // by position.
      f.ride_itinerary = RideHailingItineraryFacts{x.platform,  x.car_type,    x.order_time, std::nullopt,
                                                   x.departure, x.destination, x.distance,   x.total_amount};
    }
    // The labels for ride invoices and ride itineraries share one code, so both tables are tried;
    // one, both or neither of the facts may be set.
    if (auto r = ars::load_ride_hailing_invoice_by_ticket_record_id(db, id); r && *r) {
      f.ride_invoice = RideHailingInvoiceFacts{(*r)->seller_name, (*r)->invoice_date, (*r)->total_amount};
    }
  }
  return f;
}

// Embeds one ticket and replaces its rows. Its documents travel in a single request, so a ticket
// with more than kMaxBatch of them fails with the batch size error and keeps its old rows and
// flags.
std::expected<void, std::string> process_ticket(util::sqlite::Connection& db, const EmbeddingClient& client,
                                                const ars::ArchiveTicket& t) {
  const std::string code = embedding_type_code(t.ticket_type);
  const auto docs = build_ticket_documents(t.ticket_record_id, code, t.ticket_name, t.ocr_content,
                                           typed_facts(db, code, t.ticket_record_id));
  // The vectors come first: a failed request leaves the ticket's rows as they were.
  std::vector<Vector> vectors;
  // A ticket without documents sends no request but still goes through the transaction: its old
  // rows are removed and its flags set, so the query for unsynced tickets does not return it
  // again.
  if (!docs.empty()) {
    std::vector<std::string> texts;
    texts.reserve(docs.size());
    for (const auto& d : docs) texts.push_back(d.content);
    auto embedded = client.embed_batch(texts);
    if (!embedded) return std::unexpected("Embedding batch failed: " + embedded.error());
    // The insert loop reads vectors[i] for each document, so the sizes must agree.
    if (embedded->size() != docs.size()) {
      return std::unexpected(
          fmt::format("Embedding count mismatch: expected {}, got {}", docs.size(), embedded->size()));
    }
    vectors = std::move(*embedded);
  }
  // Old rows out, new rows in, flag set: all or nothing.
  auto tx = util::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
  // IMMEDIATE asks for the write lock at the start, so a locked database is reported here, before
  // anything is deleted. Each return before commit() leaves the transaction uncommitted.
  if (!tx) return std::unexpected("Failed to delete embedding: " + tx.error());
  if (auto d = db.execute("DELETE FROM ticket_embeddings WHERE ticket_record_id = ?1", t.ticket_record_id); !d) {
    return std::unexpected("Failed to delete embedding: " + d.error());
  }
  auto ins = db.prepare(
      "INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES (?1, ?2, ?3, ?4)");
  if (!ins) return std::unexpected("Failed to insert embedding: " + ins.error());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string blob = encode_embedding_blob(vectors[i]);
    // One statement serves all documents; SQLite refuses new bindings on a statement that has run
    // and was not reset.
    ins->reset();
    auto b = ins->bind_all(util::uuid_v4(), docs[i].ticket_record_id, docs[i].content);
    // bind_all fills parameters 1 to 3 and the vector goes in as the fourth. SQLITE_TRANSIENT
    // makes SQLite take its own copy of the bytes. b carries the first failure past the remaining
    // steps to the single check below.
    if (b && sqlite3_bind_blob(ins->raw(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT) !=
                 SQLITE_OK) {
      b = std::unexpected(db.last_error());
    }
    if (b) b = ins->run();
    if (!b) return std::unexpected("Failed to insert embedding: " + b.error());
  }
  // Both columns are set because the query for unsynced tickets tests both: with the flag alone, a
  // ticket whose last_embedded_at is NULL would be selected again.
  if (auto u = db.execute(
          "UPDATE archive_tickets SET embedding_synced = 1, last_embedded_at = CURRENT_TIMESTAMP "
          "WHERE ticket_record_id = ?1",
          t.ticket_record_id);
      !u) {
    return std::unexpected("Failed to update sync status: " + u.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected("Failed to update sync status: " + c.error());
  return {};
}

}  // namespace

// Accepts display labels as well as codes, and several labels may share a code: 机票 and 飞机行程单 both
// give flight_ticket. A label not listed comes back unchanged, so typed_facts finds no branch for
// it.
std::string embedding_type_code(const std::string& t) {
  if (t == "机票" || t == "飞机行程单" || t == "flight_ticket") return "flight_ticket";
  if (t == "火车票") return "train_ticket";
  if (t == "酒店发票" || t == "hotel_invoice") return "hotel_invoice";
  if (t == "酒店水单" || t == "hotel_folio") return "hotel_folio";
  if (t == "餐饮发票") return "catering";
  if (t == "路桥费发票" || t == "toll_invoice") return "toll_invoice";
  if (t == "网约车发票" || t == "网约车行程单" || t == "ride_hailing") return "ride_hailing";
  return t;
}

// success and failed add up to total when the loop ends. progress may be an empty function, hence
// the test before each call.
std::expected<nlohmann::json, std::string> sync_ticket_embeddings_with_progress(
    util::sqlite::Connection& db, const EmbeddingClient& client,
    const std::optional<std::vector<std::string>>& ticket_ids, const SyncProgress& progress) {
  auto tickets = select_tickets(db, ticket_ids);
  if (!tickets) return std::unexpected(tickets.error());
  const std::size_t total = tickets->size();
  std::uint32_t success = 0, failed = 0;
  if (progress) progress(0, total, "开始同步票据embeddings...");
  for (std::size_t i = 0; i < total; ++i) {
    const auto& t = (*tickets)[i];
    // The position counts finished tickets while the text counts from one: the first of three
    // reports position 0 with the text 1/3.
    if (progress) progress(i, total, fmt::format("正在处理票据 {}/{}: {}", i + 1, total, t.ticket_name));
    if (auto done = process_ticket(db, client, t)) {
      ++success;
    } else {
      // Nothing was marked for this ticket, so if it was pending, the next sync without ids
      // selects it again.
      ++failed;
      if (progress) progress(i, total, fmt::format("票据 {} 同步失败: {}", t.ticket_name, done.error()));
    }
  }
  if (progress) progress(total, total, fmt::format("embedding同步完成！成功: {}, 失败: {}", success, failed));
  nlohmann::json result = nlohmann::json::object();
  // The counters are unsigned, and so are the JSON numbers made from them; count_member in the
  // post-processing job accepts no other kind.
  result["failed"] = failed;
  result["success"] = success;
  result["total"] = total;
  return result;
}

// Goes by stored rows, not by flags: a ticket waiting to be embedded again still counts as
// embedded while its old rows exist. DISTINCT is needed because a ticket has one row per document.
// With 10 live tickets, 7 of them with rows, 3 are pending.
std::expected<EmbeddingCoverage, std::string> count_embedding_coverage(util::sqlite::Connection& db) {
  auto total = db.query_int64("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL");
  if (!total) return std::unexpected("Failed to count total tickets: " + total.error());
  // Only live tickets' rows count: embeddings left behind by deleted tickets
  // would otherwise make the pending count negative.
  auto embedded = db.query_int64(
      "SELECT COUNT(DISTINCT e.ticket_record_id) FROM ticket_embeddings e "
      "JOIN archive_tickets t ON t.ticket_record_id = e.ticket_record_id WHERE t.deleted_at IS NULL");
  if (!embedded) return std::unexpected("Failed to count embedded tickets: " + embedded.error());
  EmbeddingCoverage c;
  c.total_tickets = total->value_or(0);
  c.embedded_tickets = embedded->value_or(0);
  c.pending_tickets = c.total_tickets - c.embedded_tickets;
  return c;
}

}  // namespace kvr::ai::embedding
