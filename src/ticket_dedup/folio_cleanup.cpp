/*
 * Finds hotel folios that were stored more than once and soft-deletes the extra ones. One pass
 * works inside each stay: it groups the stay's folios by header fields, then by charges and
 * amount, and weighs them against the stay's invoices. The other goes over the live folios of the
 * whole store and removes repeats that no live stay holds. Both remove through
 * soft_delete_redundant_folio, which also deletes the folio's ticket where there is one of the
 * folio type, and both return how many folios they removed.
 */
#include "ticket_dedup/folio_cleanup.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_cascade.h"
#include "archive_record_service/ticket_copies.h"
#include "hotel_stay/stay_repository.h"
#include "hotel_stay/stay_text.h"
#include "logger/logger.h"
#include "ticket_store/hotel_folio_store.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace kvr::ticket_dedup {

namespace {

namespace ars = archive_record_service;
using util::sqlite::Connection;
using HotelFolio = db::HotelFolioRow;
template <class T>
using Expected = std::expected<T, std::string>;

void info(const std::string& m) { logger::log_lazy(logger::Level::Info, [&] { return "[水单统一去重] " + m; }); }

// Amounts follow the house convention: currency signs and thousands
// separators removed before the number is read ("1,280.00" is 1280).
double amount_of(const std::optional<std::string>& text) {
  // A missing amount counts as 0, just like a printed zero.
  if (!text) return 0.0;
  return hotel_stay::amount_value(hotel_stay::normalize_amount_text(*text));
}

// A folio with its amount read once. The groups hold pointers to these records, so the vector they
// live in must not grow once grouping has begun.
struct Loaded {
  HotelFolio folio;
  double amount;
};

// The timestamps are compared as text, which gives time order as long as they share one format. A
// missing created_at becomes "" and sorts first, so such a folio counts as the earliest. Equal
// times keep their previous order.
void order_by_creation(std::vector<const Loaded*>& members) {
  std::stable_sort(members.begin(), members.end(), [](const Loaded* a, const Loaded* b) {
    return a->folio.created_at.value_or("") < b->folio.created_at.value_or("");
  });
}

// The stored hash has priority; one is computed only when it is missing or blank.
std::string fingerprint(const HotelFolio& f) {
  std::string h(util::text::trim(f.content_hash.value_or("")));
  return h.empty() ? ticket_store::compute_folio_content_hash(f) : h;
}

// The stay's live invoices' total, each amount read by the house convention.
Expected<double> stay_invoice_total(Connection& conn, const std::string& stay_id,
                                  const std::optional<std::string>& invoice_ids) {
  // An invoice id listed twice is added once. An invoice that is deleted or not found adds
  // nothing, so a stay without live invoices ends at 0.
  double total = 0.0;
  auto ids = ars::split_id_list(invoice_ids);
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto st = conn.prepare("SELECT total_amount FROM hotel_invoices WHERE invoice_id = ?1 AND deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, id); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (*has) total += amount_of(st->column_text(0));
  }
  (void)stay_id;
  return total;
}

}  // namespace

// No live ticket may be left without its folio: the list would show it with an
// empty detail.
std::expected<void, std::string> soft_delete_redundant_folio(Connection& conn, const std::string& folio_id,
                                                             const std::string& kept_folio_id) {
  if (auto r = ars::record_folio_duplicate(conn, folio_id, kept_folio_id); !r) return r;
  // The ticket id has to be read before the update: the query looks at live folios only and would
  // find nothing once deleted_at is set.
  auto ticket = conn.query_text("SELECT ticket_record_id FROM hotel_folios WHERE folio_id = ?1 AND deleted_at IS NULL",
                                folio_id);
  if (!ticket) return std::unexpected(ticket.error());
  if (auto r = conn.execute("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = ?1", folio_id); !r)
    return r;
  if (!*ticket) return {};
  // A ticket holds one folio at most (ticket_record_id is unique there).
  auto type = conn.query_text("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL",
                              **ticket);
  if (!type) return std::unexpected(type.error());
  // `type` holds no value when the ticket is absent or already deleted. The comparison is true
  // then too, so the function stops here just as it does for a ticket of another type.
  if (*type != "酒店水单") return {};
  auto gone = ars::cascade_delete_ticket(conn, **ticket);
  if (!gone) return std::unexpected(gone.error());
  return {};
}

// Writes the shortest text that reads back as the same double, without an exponent: 1280.0 gives
// "1280" and 0.5 gives "0.5". The largest doubles need 309 digits in this form, hence the size of
// the buffer.
std::string shortest_decimal_text(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return "0";
  return std::string(buf, r.ptr);
}

// Handles one stay at a time and returns the number of folios removed over all stays. Folios are
// candidates only if the six header fields, the charges text and the amount agree; what happens to
// them then depends on the stay's invoice total. A removal that fails ends the whole run with its
// error.
std::expected<std::uint64_t, std::string> dedupe_folios_by_stay(Connection& conn) {
  struct StayRow {
    std::string id, folios;
  };
  // Rows whose two values are not texts are passed over.
  auto rows = db::all_mapped_rows(
      conn,
      "SELECT stay_id, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL "
      "AND related_folio_ids != ''",
      [](const util::sqlite::Statement& st) -> Expected<std::optional<StayRow>> {
        if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) return std::optional<StayRow>{};
        return std::optional<StayRow>(StayRow{st.column_text_or_empty(0), st.column_text_or_empty(1)});
      });
  if (!rows) return std::unexpected(rows.error());
  std::vector<StayRow> stays;
  for (auto& r : *rows)
    if (r) stays.push_back(std::move(*r));
  std::uint64_t total = 0;
  for (const auto& stay : stays) {
    auto ids = ars::split_id_list(std::string_view(stay.folios));
    if (ids.size() < 2) continue;
    std::vector<Loaded> loaded;
    for (const auto& id : ids) {
      auto f = hotel_stay::get_hotel_folio_by_id(conn, id);
      if (f && *f) loaded.push_back({**f, amount_of((*f)->total_amount)});
    }
    if (loaded.size() < 2) continue;
    auto stay_rec = ars::get_hotel_stay_by_id(conn, stay.id);
    std::optional<std::string> invoice_ids = stay_rec && *stay_rec ? (*stay_rec)->related_invoice_ids : std::nullopt;
    auto invoice_total = stay_invoice_total(conn, stay.id, invoice_ids);
    if (!invoice_total) return std::unexpected(invoice_total.error());

    // The map would iterate in key order; title_order keeps the order of first appearance, so the
    // groups are worked through as the stay lists its folios.
    std::map<std::string, std::vector<const Loaded*>> titles;
    std::vector<std::string> title_order;
    for (const auto& l : loaded) {
      const HotelFolio& f = l.folio;
      // Absent fields go in as empty text, so two folios that both lack a room number can still
      // share a group, while a different folio number sets them apart.
      std::string key = fmt::format("{}|{}|{}|{}|{}|{}", f.hotel_name.value_or(""), f.guest_name.value_or(""),
                                    f.room_number.value_or(""), f.check_in_date.value_or(""),
                                    f.check_out_date.value_or(""), f.folio_number.value_or(""));
      auto [it, fresh] = titles.try_emplace(key);
      if (fresh) title_order.push_back(key);
      it->second.push_back(&l);
    }
    std::uint64_t count = 0;
    // `m` goes as a repeat of `kept`.
    auto remove = [&](const Loaded* m, const Loaded* kept, const char* line) -> Expected<void> {
      if (line) info(fmt::format("{}{}，金额={}", line, m->folio.folio_id.value_or(""), m->folio.total_amount.value_or("")));
      if (auto r = soft_delete_redundant_folio(conn, m->folio.folio_id.value_or(""), kept->folio.folio_id.value_or(""));
          !r)
        return r;
      ++count;
      return {};
    };
    for (const auto& title : title_order) {
      const auto& group = titles[title];
      if (group.size() < 2) continue;
      info(fmt::format("处理抬头组 '{}', 共 {} 条水单", title, group.size()));
      std::map<std::string, std::vector<const Loaded*>> details;
      std::vector<std::string> detail_order;
      for (const Loaded* m : group) {
        // The amount enters by value, so "1,280.00" and "1280" give the same key, but the charges
        // must agree as text. All members of a subgroup thus have one amount.
        std::string key = m->folio.charges_json.value_or("") + "|" + shortest_decimal_text(m->amount);
        auto [it, fresh] = details.try_emplace(key);
        if (fresh) detail_order.push_back(key);
        it->second.push_back(m);
      }
      info(fmt::format("抬头组 '{}' 按明细+金额拆为 {} 个子组", title, details.size()));
      for (const auto& dk : detail_order) {
        auto members = details[dk];
        if (members.size() < 2) continue;
        std::string shown = util::text::char_count(dk) <= 100
                                ? dk
                                : std::string(util::text::substr_chars(dk, 0, 100)) + "...";
        info(fmt::format("子组(明细键摘要) '{}', 共 {} 条", shown, members.size()));
        // Three cases. With an invoice total of about 0 the earliest folio stays. With folios of
        // 1280 and invoices of 1280 the first in list order stays, without sorting. With folios of
        // 1280 and invoices of 1500 repeats go only if all fingerprints agree; otherwise the
        // subgroup is left whole. Testing the front member is enough, as the amount is the same
        // for all.
        if (*invoice_total < 0.01) {
          info(fmt::format("住宿 {} 没有发票（合计≈0），子组内保留最早水单", stay.id));
          order_by_creation(members);
          info("保留最早的水单: folio_id=" + members.front()->folio.folio_id.value_or(""));
          for (size_t i = 1; i < members.size(); ++i)
            if (auto r = remove(members[i], members.front(), "软删除重复水单: "); !r) return std::unexpected(r.error());
        } else if (std::fabs(members.front()->amount - *invoice_total) < 0.01) {
          for (size_t i = 1; i < members.size(); ++i)
            if (auto r = remove(members[i], members.front(), nullptr); !r) return std::unexpected(r.error());
        } else {
          std::string first = fingerprint(members.front()->folio);
          bool same = std::all_of(members.begin(), members.end(),
                                  [&](const Loaded* m) { return fingerprint(m->folio) == first; });
          if (!same) continue;
          order_by_creation(members);
          info("content_hash 兜底：子组内指纹一致，保留最早 folio_id=" + members.front()->folio.folio_id.value_or(""));
          for (size_t i = 1; i < members.size(); ++i)
            if (auto r = remove(members[i], members.front(), "content_hash 兜底软删除: "); !r) return std::unexpected(r.error());
        }
      }
    }
    // The stay's id list is written anew from the folios that can still be read. The stay itself
    // is loaded again first, so that the invoice ids written back are the current ones and not the
    // copy from before the removals.
    if (count > 0) {
      std::vector<std::string> kept;
      for (const auto& id : ids) {
        auto f = hotel_stay::get_hotel_folio_by_id(conn, id);
        if (f && *f) kept.push_back(id);
      }
      auto fresh = ars::get_hotel_stay_by_id(conn, stay.id);
      if (fresh && *fresh)
        if (auto r = hotel_stay::update_relations(conn, stay.id, (*fresh)->related_invoice_ids, ars::join_id_list(kept));
            !r)
          return std::unexpected(r.error());
    }
    total += count;
  }
  return total;
}

std::expected<std::uint64_t, std::string> cleanup_redundant_folios() {
  auto done = ars::run_store_operation("清理未关联重复水单失败: ", [](Connection& conn) -> Expected<std::uint64_t> {
    struct Row {
      std::string id;
      std::optional<std::string> hash, number, in, out, created;
    };
    // The rows are collected in a scope of their own, which closes the statement before the
    // updates below change the table it reads.
    std::vector<Row> rows;
    {
      auto st = conn.prepare("SELECT folio_id, content_hash, folio_number, check_in_date, check_out_date, created_at "
                             "FROM hotel_folios WHERE deleted_at IS NULL");
      if (!st) return std::unexpected(st.error());
      while (true) {
        auto has = st->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        Row r{st->column_text_or_empty(0), st->column_text(1), st->column_text(2),
              st->column_text(3),          st->column_text(4), st->column_text(5)};
        rows.push_back(std::move(r));
      }
    }
    struct GroupMember {
      std::string id;
      bool linked;
      std::string created;
    };
    auto linked = [&](const std::string& id) {
      auto stays = ars::find_hotel_stays_by_folio_id(conn, id);
      if (!stays) return true;  // unknown: never delete on a failed check
      for (const auto& s : *stays)
        if (s.stay_id && !s.deleted_at) return true;
      return false;
    };
    // A folio can be in both maps. The second key joins number and dates, as in
    // "A100|2024-03-05|2024-03-07". A folio without a hash or without a number stays out of that
    // map, so missing ones do not make folios alike; missing dates, however, count as equal.
    std::map<std::string, std::vector<GroupMember>> by_hash, by_number;
    for (const auto& r : rows)
      if (r.hash && !r.hash->empty()) by_hash[*r.hash].push_back({r.id, linked(r.id), r.created.value_or("")});
    for (const auto& r : rows)
      if (r.number && !r.number->empty())
        by_number[*r.number + "|" + r.in.value_or("") + "|" + r.out.value_or("")].push_back(
            {r.id, linked(r.id), r.created.value_or("")});
    // Each folio to go, with the folio of its group that stays: the earliest
    // one a stay holds, else the earliest.
    std::map<std::string, std::string> doomed;
    // The hash groups come first and try_emplace keeps the first entry, so a folio found by both
    // groupings is removed once, as a repeat of the one its hash group keeps.
    for (auto* groups : {&by_hash, &by_number})
      for (auto& [key, members] : *groups) {
        if (members.size() < 2) continue;
        std::stable_sort(members.begin(), members.end(),
                         [](const GroupMember& a, const GroupMember& b) { return a.created < b.created; });
        auto held = std::find_if(members.begin(), members.end(), [](const GroupMember& m) { return m.linked; });
        const bool any = held != members.end();
        const std::string& kept = any ? held->id : members.front().id;
        // With a held folio the loop starts at 0, since unheld ones may be older than it, and the
        // linked test spares the held ones. Otherwise it starts at 1 to spare the earliest. For A,
        // B, C in order of creation with only B held, A and C go; with none held, B and C go.
        for (size_t i = any ? 0 : 1; i < members.size(); ++i)
          if (!members[i].linked) doomed.try_emplace(members[i].id, kept);
      }
    std::uint64_t count = 0;
    for (const auto& [id, kept] : doomed) {
      if (auto r = soft_delete_redundant_folio(conn, id, kept); !r) return std::unexpected(r.error());
      logger::info("[水单冗余清理] 软删除未关联重复水单: folio_id=" + id);
      ++count;
    }
    return count;
  });
  if (done) logger::info(fmt::format("[水单冗余清理] 完成，软删除 {} 条", *done));
  return done;
}

}  // namespace kvr::ticket_dedup
