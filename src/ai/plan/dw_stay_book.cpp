#include "ai/plan/dw_stay_book.h"

#include "ai/statistics/date_place.h"
#include "ai/trip_cluster/ticket_ids.h"
#include "city_mapping/hotel_name.h"
#include "db/etl/etl_values.h"
#include "db/refund_flag.h"
#include "util/sqlite_stamp.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace kvr::ai::plan {
namespace {

// A hotel invoice's fact line with what tells whose invoice it is.
struct HotelInvoiceFact {
  std::string invoice_id, ticket_record_id;
  std::optional<std::string> date, hotel_name;
  std::optional<double> amount;
};

// The first fact line of every hotel invoice, in reading order.
DwResult<std::vector<HotelInvoiceFact>> read_hotel_invoice_facts(Connection& conn) {
  auto st = conn.prepare(
      "SELECT source_id, ticket_record_id, biz_start_date, hotel_name, amount FROM dwd_ticket_fact "
      "WHERE line_type = 'hotel_invoice'");
  if (!st) return std::unexpected(dw_database_error(st.error()));
  std::vector<HotelInvoiceFact> out;
  std::unordered_set<std::string> seen;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) return out;
    HotelInvoiceFact f;
    if (read_required_text(*st, 0, f.invoice_id) && read_required_text(*st, 1, f.ticket_record_id) &&
        read_optional_text(*st, 2, f.date) && read_optional_text(*st, 3, f.hotel_name) &&
        read_optional_number(*st, 4, f.amount) && seen.insert(f.invoice_id).second)
      out.push_back(std::move(f));
  }
}

// Hotel names in the form that tells two hotels apart; empty when a name
// cannot tell them apart (absent, a city alone, a bare company name). The
// same few hotels recur, so each name is worked out once.
class HotelKeys {
 public:
  const std::string& of(const std::optional<std::string>& name) {
    static const std::string kNone;
    if (!name) return kNone;
    auto [it, fresh] = keys_.try_emplace(*name);
    if (fresh) {
      it->second = city_mapping::normalize_hotel_name(*name);
      if (city_mapping::is_generic_hotel_name(it->second)) it->second.clear();
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> keys_;
};

// How long after check-out a stay's own invoice may be dated.
constexpr long kDaysAfterCheckOut = 30;

// A day as a count of days, for distances between days; none when it does not read.
std::optional<long> day_number(const std::string& day) { return db::etl::days_between("1970-01-01", day); }

// Whether an invoice of `amount` may be the own invoice of a stay whose
// folio sums to `folio`: a hotel may round up or add a small fee (1%, at
// least 10.00), and an invoice for the room alone leaves out what the folio
// adds (the minibar, a meal), never most of it; a much smaller invoice of the
// hotel is another visit's.
bool fits_folio(double amount, double folio) {
  return amount <= folio + std::max(folio * 0.01, 10.0) + 0.005 && amount >= folio * 0.8 - 0.005;
}

// Takes invoices no stay lists for the stays they belong to (StayBook::own_invoice).
// `has_own`: the stays with an invoice line of their own. Where other trips
// lie does not matter: a stay's invoice often arrives days after it.
void take_own_invoices(StayBook& book, const std::vector<HotelInvoiceFact>& facts, const std::vector<bool>& has_own) {
  std::vector<const HotelInvoiceFact*> unlisted;
  for (const auto& f : facts)
    if (f.date && f.amount && f.hotel_name && !book.by_invoice.contains(f.invoice_id)) unlisted.push_back(&f);
  if (unlisted.empty()) return;
  // Each hotel's stays by check-in, with the longest of them: a stay nearer
  // to a day than 30 days checks in at most that long before the window.
  struct Dated {
    long in, out;
    std::size_t stay;
  };
  struct Hotel {
    std::vector<Dated> stays;
    long longest = 0;
  };
  HotelKeys keys;
  std::unordered_map<std::string, Hotel> at_hotel;
  for (std::size_t i = 0; i < book.stays.size(); ++i) {
    const WarehouseStay& s = book.stays[i];
    const std::string& key = keys.of(s.hotel_name);
    if (key.empty() || !s.check_in) continue;
    const auto in = day_number(*s.check_in);
    const auto out = s.check_out ? day_number(*s.check_out) : in;
    if (!in || !out) continue;
    Hotel& h = at_hotel[key];
    h.stays.push_back({*in, std::max(*in, *out), i});
    h.longest = std::max(h.longest, h.stays.back().out - *in);
  }
  for (auto& [key, h] : at_hotel)
    std::ranges::sort(h.stays, {}, [](const Dated& d) { return std::pair(d.in, d.stay); });
  struct Taken {
    const HotelInvoiceFact* fact;
    long days;
  };
  std::unordered_map<std::size_t, Taken> taken;  // stay -> the nearest invoice taken for it
  for (const HotelInvoiceFact* fp : unlisted) {
    const HotelInvoiceFact& f = *fp;
    const std::string& key = keys.of(f.hotel_name);
    if (key.empty()) continue;
    auto hotel = at_hotel.find(key);
    const auto day = day_number(*f.date);
    if (hotel == at_hotel.end() || !day) continue;
    // The nearest stay at the hotel within the window, when no other is as
    // near; one farther away than the window is nobody's nearest that counts.
    const Hotel& h = hotel->second;
    const Dated* nearest = nullptr;
    long best = 0;
    bool tied = false;
    auto it = std::ranges::lower_bound(h.stays, *day - kDaysAfterCheckOut - h.longest, {}, &Dated::in);
    for (; it != h.stays.end() && it->in <= *day + kDaysAfterCheckOut; ++it) {
      const long days = *day < it->in ? it->in - *day : (*day <= it->out ? 0 : *day - it->out);
      if (days > kDaysAfterCheckOut) continue;
      if (!nearest || days < best) {
        nearest = &*it, best = days, tied = false;
      } else if (days == best) {
        tied = true;
      }
    }
    if (!nearest || tied || *day < nearest->in) continue;
    const WarehouseStay& s = book.stays[nearest->stay];
    if (has_own[nearest->stay] || !s.folio_amount || !fits_folio(*f.amount, *s.folio_amount)) continue;
    // One invoice per stay: the nearer, then the earlier line.
    auto [t, fresh] = taken.try_emplace(nearest->stay, Taken{&f, best});
    if (!fresh && best < t->second.days) t->second = Taken{&f, best};
  }
  for (const auto& [stay, t] : taken) book.own_invoice.emplace(t.fact->invoice_id, stay);
  for (const auto& [invoice, stay] : book.own_invoice) book.by_invoice[invoice].push_back(stay);
}

}  // namespace

DwResult<StayBook> read_stay_book(Connection& conn) {
  StayBook book;
  // The first line of each invoice with an amount and a day, by its row: an
  // invoice no stay lists may be a stay's own, and only those of a folio's
  // amount need their hotel's name read. These columns are all in one index.
  struct Dated {
    std::string invoice_id, day;
    double amount;
    std::int64_t rowid;
  };
  std::vector<Dated> dated;
  {
    auto lines = conn.prepare(
        "SELECT source_id, amount, biz_start_date, rowid FROM dwd_ticket_fact WHERE line_type = 'hotel_invoice'");
    if (!lines) return std::unexpected(dw_database_error(lines.error()));
    for (;;) {
      auto has = lines->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      if (!*has) break;
      HotelInvoiceLine line;
      std::optional<std::string> day;
      if (!read_required_text(*lines, 0, line.invoice_id) || !read_optional_number(*lines, 1, line.amount)) continue;
      if (!book.invoice_lines.try_emplace(line.invoice_id, line.amount).second) continue;
      if (line.amount && read_optional_text(*lines, 2, day) && day)
        dated.push_back({std::move(line.invoice_id), std::move(*day), *line.amount, lines->column_int64(3).value_or(0)});
    }
  }
  auto st = conn.prepare(
      "SELECT stay_id, check_in_date, check_out_date, stay_nights, folio_amount, related_invoice_ticket_ids, "
      "related_folio_ticket_ids, rowid, city, hotel_name FROM dwd_accommodation_stay");
  if (!st) return std::unexpected(dw_database_error(st.error()));
  auto list = [](const std::optional<std::string>& text) {
    return text ? trip_cluster::ticket_id_list(*text).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  };
  std::vector<std::vector<std::string>> invoices_of;  // each stay's listed invoices
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) break;
    WarehouseStay s;
    std::optional<std::string> check_in, check_out, invoices, folio_tickets;
    std::optional<double> folio;
    const int nights_type = st->column_type(3);
    if (!read_required_text(*st, 0, s.stay_id) || !read_optional_text(*st, 1, check_in) ||
        !read_optional_text(*st, 2, check_out) || (nights_type != SQLITE_NULL && nights_type != SQLITE_INTEGER) ||
        !read_optional_number(*st, 4, folio) || !read_optional_text(*st, 5, invoices) ||
        !read_optional_text(*st, 6, folio_tickets) || !read_optional_text(*st, 8, s.city) ||
        !read_optional_text(*st, 9, s.hotel_name))
      continue;
    s.rowid = st->column_int64(7).value_or(0);
    if (folio && *folio > 0) s.folio_amount = folio;
    // The night activities' rule of the refresh.
    if (const auto stored = st->column_int64(3); stored && *stored >= 1) {
      s.nights = *stored;
    } else if (check_in && check_out) {
      if (const auto days = db::etl::days_between(*check_in, *check_out)) s.nights = std::max<long>(*days, 0);
    }
    for (auto [text, out] : {std::pair{&check_in, &s.check_in}, {&check_out, &s.check_out}})
      if (*text) {
        const std::string_view day = util::text::trim(**text);
        if (!day.empty()) *out = statistics::normalize_statistics_date(day);
      }
    const std::size_t i = book.stays.size();
    invoices_of.push_back(list(invoices));
    for (const auto& id : invoices_of.back()) book.by_invoice[id].push_back(i);
    for (const auto& id : list(folio_tickets)) book.by_folio_ticket[id].push_back(i);
    book.by_id.try_emplace(s.stay_id, i);
    book.by_rowid.try_emplace(s.rowid, i);
    book.stays.push_back(std::move(s));
  }
  // An invoice no stay lists may still be a stay's own: only a stay with a
  // folio and no invoice line can take one, and only an invoice whose amount
  // fits such a folio, dated within its stay or the 30 days after, can be
  // taken, so only those invoices' hotels are read.
  std::vector<bool> has_own(book.stays.size());
  struct Taker {
    long in, last;  // the days an invoice of it may be dated
    double folio;
  };
  std::vector<Taker> takers;
  long widest = 0;
  for (std::size_t i = 0; i < book.stays.size(); ++i) {
    has_own[i] = std::ranges::any_of(invoices_of[i], [&](const auto& id) { return book.invoice_lines.contains(id); });
    const WarehouseStay& s = book.stays[i];
    if (has_own[i] || !s.folio_amount || !s.check_in) continue;
    const auto in = day_number(*s.check_in);
    const auto out = s.check_out ? day_number(*s.check_out) : in;
    if (!in || !out) continue;
    takers.push_back({*in, std::max(*in, *out) + kDaysAfterCheckOut, *s.folio_amount});
    widest = std::max(widest, takers.back().last - *in);
  }
  std::ranges::sort(takers, {}, &Taker::in);
  auto may_be_taken = [&](const std::string& day_text, double amount) {
    const auto day = day_number(day_text);
    if (!day) return false;
    auto it = std::ranges::lower_bound(takers, *day - widest, {}, &Taker::in);
    for (; it != takers.end() && it->in <= *day; ++it)
      if (*day <= it->last && fits_folio(amount, it->folio)) return true;
    return false;
  };
  if (!takers.empty()) {
    auto hotel = conn.prepare("SELECT hotel_name FROM dwd_ticket_fact WHERE rowid = ?1");
    if (!hotel) return std::unexpected(dw_database_error(hotel.error()));
    // Hotels are read in the order of the rows, which walks the table's
    // pages once; the invoices keep the order of their lines.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < dated.size(); ++i)
      if (!book.by_invoice.contains(dated[i].invoice_id) && may_be_taken(dated[i].day, dated[i].amount))
        candidates.push_back(i);
    std::ranges::sort(candidates, {}, [&](std::size_t i) { return dated[i].rowid; });
    std::vector<std::pair<std::size_t, HotelInvoiceFact>> read;
    for (std::size_t i : candidates) {
      Dated& d = dated[i];
      hotel->reset();
      if (auto b = hotel->bind(1, d.rowid); !b) return std::unexpected(dw_database_error(b.error()));
      auto has = hotel->step();
      if (!has) return std::unexpected(dw_database_error(has.error()));
      HotelInvoiceFact f{std::move(d.invoice_id), {}, std::move(d.day), {}, d.amount};
      if (*has && read_optional_text(*hotel, 0, f.hotel_name)) read.emplace_back(i, std::move(f));
    }
    std::ranges::sort(read, {}, &std::pair<std::size_t, HotelInvoiceFact>::first);
    std::vector<HotelInvoiceFact> facts;
    facts.reserve(read.size());
    for (auto& [i, f] : read) facts.push_back(std::move(f));
    if (!facts.empty()) take_own_invoices(book, facts, has_own);
  }
  // Each stay alone, with its own invoice lines, by the one rule.
  for (std::size_t i = 0; i < book.stays.size(); ++i) {
    std::vector<HotelInvoiceLine> lines;
    for (const auto& id : invoices_of[i])
      if (auto it = book.invoice_lines.find(id);
          it != book.invoice_lines.end() && std::ranges::none_of(lines, [&](const auto& l) { return l.invoice_id == id; }))
        lines.push_back({id, it->second});
    book.stays[i].amount = hotel_spend(book, {i}, lines);
  }
  return book;
}

DwResult<std::vector<UnlistedHotelInvoice>> read_unlisted_hotel_invoices(Connection& conn, const StayBook& book) {
  auto facts = read_hotel_invoice_facts(conn);
  if (!facts) return std::unexpected(facts.error());
  std::vector<UnlistedHotelInvoice> out;
  std::unordered_map<std::string, std::optional<std::string>> city_of;  // hotel name -> its city; names recur
  for (auto& f : *facts) {
    auto own = book.own_invoice.find(f.invoice_id);
    if (own == book.own_invoice.end() && book.by_invoice.contains(f.invoice_id)) continue;
    UnlistedHotelInvoice u{std::move(f.invoice_id), std::move(f.ticket_record_id), std::move(f.date), {}, {}};
    if (f.hotel_name) {
      auto [city, fresh] = city_of.try_emplace(*f.hotel_name);
      if (fresh)
        if (std::string name = city_mapping::extract_city_from_hotel_name(*f.hotel_name); !name.empty())
          city->second = std::move(name);
      u.city = city->second;
    }
    if (own != book.own_invoice.end()) u.stay = own->second;
    out.push_back(std::move(u));
  }
  return out;
}

namespace {

// The last book read with the stamp it was read under: the statistics
// commands count hotels over every stay, and the page asks them in a row.
// One book only, so a closed connection's book is not kept for long.
std::mutex g_book_mutex;
std::optional<util::sqlite::DataStamp> g_book_stamp;
std::shared_ptr<const StayBook> g_book;

}  // namespace

DwResult<std::shared_ptr<const StayBook>> current_stay_book(Connection& conn) {
  const auto stamp = util::sqlite::data_stamp(conn);
  if (stamp) {
    std::lock_guard lock(g_book_mutex);
    if (g_book && g_book_stamp == stamp) return g_book;
  }
  auto read = read_stay_book(conn);
  if (!read) return std::unexpected(read.error());
  auto book = std::make_shared<const StayBook>(std::move(*read));
  // Not kept from inside a write transaction: rows it wrote may yet be rolled
  // back, which leaves the stamp as it is.
  if (stamp && sqlite3_txn_state(conn.raw(), "main") != SQLITE_TXN_WRITE) {
    std::lock_guard lock(g_book_mutex);
    g_book_stamp = stamp;
    g_book = book;
  }
  return book;
}

double hotel_spend(const StayBook& book, const std::vector<std::size_t>& stays,
                   const std::vector<HotelInvoiceLine>& lines) {
  double sum = 0;
  for (std::size_t i : stays) sum += book.stays[i].folio_amount.value_or(0);
  for (const auto& line : lines) {
    auto holders = book.by_invoice.find(line.invoice_id);
    const bool folio_stands_for_it =
        holders != book.by_invoice.end() &&
        std::ranges::any_of(holders->second, [&](std::size_t i) { return book.stays[i].folio_amount.has_value(); });
    if (!folio_stands_for_it) sum += line.amount.value_or(0);
  }
  return sum;
}

namespace {

// One read over clusters in two shapes giving each asked cluster the same
// rows in the same order: `asked` finds the rows of the listed clusters by
// their ids (bound into its IN list); `every` walks the rows of all
// clusters (see ClusterShare), and the rows of clusters not asked are
// passed over as they are read.
struct ClusterRead {
  std::string_view asked, every;
};

// The stays whose nights a cluster holds, and the tickets of the cluster with
// the hotel invoice line of each (a stay lists its invoices by the line's
// source id). The refresh writes no fact lines for folios. Both read the
// asked clusters' rows by cluster id, and each ticket row finds its lines by
// the ticket id: the unary pluses keep the planner from walking every night
// activity, or every hotel invoice line for each ticket row, by its type.
// Walking every cluster, the nights come from the night activities by their
// type, in storage order as within one cluster by its id, and the ticket
// rows in the order of their key, as those of one cluster are.
constexpr ClusterRead kStayNightRows{
    R"(SELECT DISTINCT ta.cluster_id,
            substr(ta.source_id, 1, instr(ta.source_id, '_night_') - 1)
        FROM dwd_trip_activity ta
        WHERE ta.cluster_id IN ({}) AND +ta.activity_type = 'hotel_stay' AND instr(ta.source_id, '_night_') > 0)",
    R"(SELECT DISTINCT ta.cluster_id,
            substr(ta.source_id, 1, instr(ta.source_id, '_night_') - 1)
        FROM dwd_trip_activity ta
        WHERE ta.activity_type = 'hotel_stay' AND ta.cluster_id IS NOT NULL AND instr(ta.source_id, '_night_') > 0
        ORDER BY ta.rowid)"};

constexpr ClusterRead kClusterTicketRows{
    R"(SELECT ct.cluster_id, ct.ticket_record_id, tf.source_id, tf.amount
        FROM dwd_cluster_ticket ct
        LEFT JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id AND +tf.line_type = 'hotel_invoice'
        WHERE ct.cluster_id IN ({}))",
    R"(SELECT ct.cluster_id, ct.ticket_record_id, tf.source_id, tf.amount
        FROM dwd_cluster_ticket ct
        LEFT JOIN dwd_ticket_fact tf ON tf.ticket_record_id = ct.ticket_record_id AND +tf.line_type = 'hotel_invoice'
        ORDER BY ct.cluster_id, ct.ticket_record_id)"};

// The other fact lines of each cluster summed, grouped along the key of
// dwd_cluster_ticket in both shapes (CROSS JOIN keeps the walk on it).
constexpr ClusterRead kClusterLineSums{
    "SELECT ct.cluster_id, COALESCE(SUM(tf.amount), 0) FROM dwd_cluster_ticket ct JOIN dwd_ticket_fact tf ON "
    "ct.ticket_record_id = tf.ticket_record_id WHERE ct.cluster_id IN ({}) AND tf.line_type != 'hotel_invoice' AND "
    KVR_NOT_REFUNDED_SQL("tf.refund_flag") " GROUP BY ct.cluster_id",
    "SELECT ct.cluster_id, COALESCE(SUM(tf.amount), 0) FROM dwd_cluster_ticket ct CROSS JOIN dwd_ticket_fact tf ON "
    "ct.ticket_record_id = tf.ticket_record_id WHERE tf.line_type != 'hotel_invoice' AND "
    KVR_NOT_REFUNDED_SQL("tf.refund_flag") " GROUP BY ct.cluster_id"};

// Runs the read over the cluster ids and hands each row of an asked cluster
// to `take`, whose false names an unreadable column; a failed step, or a
// column that does not read, is the error.
template <class Take>
DwResult<void> each_cluster_row(Connection& conn, const ClusterRead& read, const std::vector<std::string>& ids,
                                ClusterShare share, Take take) {
  const bool walk = share == ClusterShare::nearly_all;
  std::unordered_set<std::string_view> asked;
  if (walk) asked.insert(ids.begin(), ids.end());
  auto st = walk ? conn.prepare(read.every)
                 : conn.prepare(fmt::format(fmt::runtime(read.asked), placeholders(ids.size())));
  if (!st) return std::unexpected(dw_database_error(st.error()));
  if (!walk)
    if (auto b = bind_texts(*st, 1, ids); !b) return std::unexpected(dw_database_error(b.error()));
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(dw_database_error(has.error()));
    if (!*has) return {};
    // Only a text id equals a bound one.
    if (walk) {
      if (st->column_type(0) != SQLITE_TEXT) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 0));
      if (!asked.contains(text ? std::string_view(text, bytes) : std::string_view())) continue;
    }
    int bad = -1;
    if (!take(*st, bad))
      return std::unexpected(dw_database_error(
          fmt::format("Invalid column type at index: {}, name: {}", bad, st->column_name(bad))));
  }
}

}  // namespace

DwResult<std::unordered_map<std::string, ClusterStays>> read_cluster_stays(Connection& conn, const StayBook& book,
                                                                          const std::vector<std::string>& ids,
                                                                          ClusterShare share) {
  std::unordered_map<std::string, ClusterStays> out;
  if (ids.empty()) return out;
  std::unordered_map<std::string, std::unordered_set<std::size_t>> seen;
  auto add = [&](const std::string& cluster, const std::vector<std::size_t>& stays) {
    for (std::size_t i : stays)
      if (seen[cluster].insert(i).second) out[cluster].stays.push_back(i);
  };
  auto nights = each_cluster_row(conn, kStayNightRows, ids, share, [&](const util::sqlite::Statement& st, int& bad) {
    std::string id, stay;
    if (!read_required_text(st, 0, id)) return (bad = 0, false);
    if (!read_required_text(st, 1, stay)) return (bad = 1, false);
    if (auto it = book.by_id.find(stay); it != book.by_id.end()) add(id, {it->second});
    return true;
  });
  if (!nights) return std::unexpected(nights.error());
  auto tickets = each_cluster_row(conn, kClusterTicketRows, ids, share, [&](const util::sqlite::Statement& st, int& bad) {
    std::string id, ticket;
    HotelInvoiceLine line;
    std::optional<std::string> invoice;
    if (!read_required_text(st, 0, id)) return (bad = 0, false);
    if (!read_required_text(st, 1, ticket)) return (bad = 1, false);
    if (!read_optional_text(st, 2, invoice)) return (bad = 2, false);
    if (!read_optional_number(st, 3, line.amount)) return (bad = 3, false);
    if (auto it = book.by_folio_ticket.find(ticket); it != book.by_folio_ticket.end()) add(id, it->second);
    if (!invoice) return true;
    // An invoice no stay lists is still the trip's hotel money, by its own amount.
    if (auto holders = book.by_invoice.find(*invoice); holders != book.by_invoice.end()) add(id, holders->second);
    auto& lines = out[id].invoices;
    if (std::ranges::none_of(lines, [&](const HotelInvoiceLine& l) { return l.invoice_id == *invoice; })) {
      line.invoice_id = std::move(*invoice);
      lines.push_back(std::move(line));
    }
    return true;
  });
  if (!tickets) return std::unexpected(tickets.error());
  return out;
}

std::int64_t stays_nights(const StayBook& book, const std::vector<std::size_t>& stays) {
  std::int64_t n = 0;
  for (std::size_t i : stays) n += book.stays[i].nights;
  return n;
}

DwResult<std::unordered_map<std::string, double>> cluster_spend(Connection& conn,
                                                               const std::vector<std::string>& cluster_ids) {
  if (cluster_ids.empty()) return std::unordered_map<std::string, double>{};
  auto book = read_stay_book(conn);
  if (!book) return std::unexpected(book.error());
  return cluster_spend(conn, *book, cluster_ids);
}

DwResult<std::unordered_map<std::string, double>> cluster_spend(Connection& conn, const StayBook& book,
                                                               const std::vector<std::string>& cluster_ids,
                                                               ClusterShare share) {
  std::unordered_map<std::string, double> out;
  if (cluster_ids.empty()) return out;
  auto stays = read_cluster_stays(conn, book, cluster_ids, share);
  if (!stays) return std::unexpected(stays.error());
  for (const auto& [id, trip] : *stays)
    if (!trip.stays.empty() || !trip.invoices.empty()) out[id] = hotel_spend(book, trip.stays, trip.invoices);
  auto lines = each_cluster_row(
      conn, kClusterLineSums, cluster_ids, share, [&](const util::sqlite::Statement& st, int& bad) {
        std::string id;
        std::optional<double> amount;
        if (!read_required_text(st, 0, id)) return (bad = 0, false);
        if (!read_optional_number(st, 1, amount)) return (bad = 1, false);
        out[id] += amount.value_or(0);
        return true;
      });
  if (!lines) return std::unexpected(lines.error());
  return out;
}

}  // namespace kvr::ai::plan
