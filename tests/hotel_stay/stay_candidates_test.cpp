// The stays a hotel invoice's amount and date may join: the indexed read
// answers what the walk of every stay with folios answered (the same stays
// in the same order, ties of creation time included) on hand-made edge forms
// and on generated mixes, and the linking of new invoices decides as before.
#include "hotel_stay/stay_candidates.h"

#include "city_mapping/hotel_name.h"
#include "date_utils/date_utils.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_matching.h"
#include "hotel_stay/stay_test_support.h"
#include "hotel_stay/stay_text.h"
#include "support/etl_seed.h"
#include "util/crypto.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kvr::hotel_stay::test {
namespace {

using V = std::vector<std::string>;
namespace seed = kvr::test::etl_seed;

// The walk the indexed read replaced: every live stay with folios, newest
// created first (as the database sorted them), each listed folio read by id.
Result<V> walk_every_stay(Connection& conn, const std::optional<std::string>& amount, std::string_view date,
                          std::string_view seller) {
  V ids;
  if (!amount || amount->empty()) return ids;
  const std::string city = seller.empty() ? std::string() : city_mapping::extract_city_from_text(seller);
  auto st = conn.prepare(
      "SELECT hs.stay_id, hs.city_name, hs.hotel_name_cn, hs.stay_start_date, hs.stay_end_date, hs.nights, "
      "hs.related_invoice_ids, hs.related_folio_ids, hs.deleted_at, hs.created_at FROM hotel_stays hs "
      "WHERE hs.deleted_at IS NULL AND hs.related_folio_ids IS NOT NULL AND hs.related_folio_ids != '' "
      "ORDER BY hs.created_at DESC");
  if (!st) return std::unexpected(st.error());
  auto stays = collect_stays(*st);
  if (!stays) return std::unexpected(stays.error());
  const std::string norm = normalize_amount_text(*amount);
  auto day = parse_normalized_date(date_utils::normalize_date(date, date_utils::ShortDateHint::UnambiguousOnly));
  for (const auto& stay : *stays)
    for (const auto& id : split_id_list(stay.related_folio_ids)) {
      auto folio = get_hotel_folio_by_id(conn, id);
      if (!folio || !*folio || !day || !folio_meets_invoice(**folio, norm, *day)) continue;
      if (!stay_in_invoice_city(stay, city)) continue;
      ids.push_back(stay.stay_id.value_or("<no id>"));
      break;
    }
  return ids;
}

struct Probe {
  std::optional<std::string> amount;
  std::string date, seller;
};

// Runs both reads on every probe; answers how many found a stay and the
// largest answer, so that a caller sees the probes were not all empty.
std::pair<int, std::size_t> expect_same_answers(Connection& conn, const std::vector<Probe>& probes,
                                                const std::string& layout) {
  int found = 0;
  std::size_t largest = 0;
  for (const auto& p : probes) {
    const std::string what = fmt::format("{}: amount {} date '{}' seller '{}'", layout, p.amount.value_or("<none>"),
                                         p.date, p.seller);
    auto before = walk_every_stay(conn, p.amount, p.date, p.seller);
    EXPECT_TRUE(before) << what << ": " << before.error();
    auto now = find_stays_by_amount_and_date(conn, p.amount, p.date, p.seller);
    EXPECT_TRUE(now) << what << ": " << now.error();
    if (!before || !now) continue;
    V ids;
    for (const auto& s : *now) ids.push_back(s.stay_id.value_or("<no id>"));
    EXPECT_EQ(ids, *before) << what;
    found += !ids.empty();
    largest = std::max(largest, ids.size());
  }
  return {found, largest};
}

class StayCandidates : public StayTest {};

// Totals in every form a folio may hold (within and just outside a cent's
// rounding, signs, blanks, odd characters, no number), dates in every form
// (sortable or not, with a time, invalid, missing, at the ends of the
// calendar), lists with blanks, several ids, substrings of other ids, and
// many stays created in the same second.
TEST_F(StayCandidates, EdgeFormsAnswerAsTheWalkOfEveryStay) {
  const std::string huge = "1" + std::string(25, '0');
  struct FolioRow {
    const char* id;
    OptText in, out, total;
  } folios[] = {
      {"f1", "2024-05-01", "2024-05-03", "1280.00"},
      {"f2", "2024-05-01", "2024-05-03", "1280.01"},
      {"f3", "2024-05-01", "2024-05-03 12:00:00", "1,280"},
      {"f4", "2024/05/01", "2024/05/03", "¥1280"},
      {"f5", "01/05/2024", "03/05/2024", "1280"},
      {"f6", "2024年05月01日", "2024年05月03日", "1280.004"},
      {"f7", "2024-05-01", "2024-05-03", "\t1280"},
      {"f8", "2024-05-01", "2024-05-03", "1280元"},
      {"f9", "2024-05-01", "2024-05-03", "1279.995"},
      {"f10", "2024-05-01", "2024-05-03", "1280.006"},
      {"f11", std::nullopt, "2024-05-03", "1280.00"},
      {"f12", "2024-05-01", std::nullopt, "1280.00"},
      {"f13", "2024-05-01", "2024-02-31", "1280.00"},
      {"f14", "2024-05-01", "2024-05-03", "1280.00"},  // deleted below
      {"f15", "2024-05-01 08:00", "2024-05-03", "1280.00"},
      {"f16", "2024-05-04", "2024-05-06", "1280.00"},
      {"f17", "2024-05-01", "2024-05-03", "1.2.3"},
      {"f18", "2024-05-01", "2024-05-03", "."},
      {"f19", "2024-05-01", "2024-05-03", ""},
      {"f20", "2024-05-01", "2024-05-03", std::nullopt},
      {"f21", "2024-05-01", "2024-05-03", "-1280"},
      {"f22", "2024-05-01", "2024-05-03", huge},
      {"f23", "2024-05-01", "2024-05-03", "1e3"},
      {"f24", "2024-05-01", "2024-05-03", "  1280.00  "},
      {"f25", "2024-5-1", "2024-5-3", "1280.00"},
      {"f26", "0000-01-01", "0000-01-01", "5.00"},
      {"f27", "9999-12-31", "9999-12-31", "5.00"},
      {"f28", "2024-05-03", "2024-05-01", "1280.00"},  // check-out before check-in
      {"f29", "2024-05-01", "2024-05-03", "1000"},
      {"f30", "2024-05-01", "2024-05-03", "1,280.00 "},
      {"f31", "2024-05-01", "2024-05-03", "0,123.50"},
      {"f32", "2024-05-01", "2024-05-03", "123.5"},
      {"f33", "2024-05-01", "2024-05-03", "1280.0049"},
  };
  for (const auto& f : folios) add_folio(f.id, "甲", f.in, f.out, std::nullopt, f.total);
  exec("UPDATE hotel_folios SET deleted_at = CURRENT_TIMESTAMP WHERE folio_id = 'f14'");
  // A folio whose id is a BLOB is named by no list text.
  add_ticket("t-blob", "e1", "酒店水单");
  exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date, check_out_date, total_amount) "
       "VALUES (X'6662', 't-blob', '2024-05-01', '2024-05-03', '1280.00')");
  // Nor one without an id.
  add_ticket("t-null", "e1", "酒店水单");
  exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date, check_out_date, total_amount) "
       "VALUES (NULL, 't-null', '2024-05-01', '2024-05-03', '1280.00')");

  struct StayRow {
    const char* id;
    OptText city, folios, created;
  } stays[] = {
      {"s01", "北京", "f2, ,f1", "2024-01-01 00:00:00"},
      {"s02", std::nullopt, "f1", "2024-01-02 00:00:00"},
      {"s03", "上海", "f3", "2024-01-02 00:00:00"},
      {"s04", std::nullopt, "f4,f5", "2024-01-02 00:00:00"},
      {"s05", std::nullopt, "f6", std::nullopt},
      {"s06", std::nullopt, "f7", std::nullopt},
      {"s07", std::nullopt, "f8", std::nullopt},
      {"s08", std::nullopt, "f9", std::nullopt},
      {"s09", std::nullopt, "f10", std::nullopt},
      {"s10", std::nullopt, "f11", std::nullopt},
      {"s11", std::nullopt, "f12", std::nullopt},
      {"s12", std::nullopt, "f13", std::nullopt},
      {"s13", std::nullopt, "f14", std::nullopt},
      {"s14", std::nullopt, " f15 ", std::nullopt},
      {"s15", std::nullopt, "f16", std::nullopt},
      {"s16", std::nullopt, "f17", std::nullopt},
      {"s17", std::nullopt, "f18", std::nullopt},
      {"s18", std::nullopt, "f19", std::nullopt},
      {"s19", std::nullopt, "f20", std::nullopt},
      {"s20", std::nullopt, "f21", std::nullopt},
      {"s21", std::nullopt, "f22", std::nullopt},
      {"s22", std::nullopt, "f23", std::nullopt},
      {"s23", std::nullopt, "f24", std::nullopt},
      {"s24", std::nullopt, "f25", std::nullopt},
      {"s25", std::nullopt, "f26,f27", std::nullopt},
      {"s26", std::nullopt, "f28", std::nullopt},
      {"s27", std::nullopt, "f29", std::nullopt},
      {"s28", std::nullopt, "f30", std::nullopt},
      {"s29", std::nullopt, "f31,f32", std::nullopt},
      {"s30", std::nullopt, "fb", std::nullopt},
      {"s31", std::nullopt, "f1,f3", std::nullopt},
      {"s32", std::nullopt, "f1x", std::nullopt},
      {"s33", "北京", "f1", std::nullopt},
      {"s34", std::nullopt, "f1", std::nullopt},  // deleted below
      {"s35", std::nullopt, "f1", "2024-01-02 00:00:00"},
      {"s36", std::nullopt, "f2,f1", "2024-01-02 00:00:00"},
      {"s37", std::nullopt, "", std::nullopt},
      {"s38", std::nullopt, "f1", std::nullopt},  // created at NULL below
      {"s39", std::nullopt, "f1x,f29", std::nullopt},
      {"s40", std::nullopt, "f33", std::nullopt},
  };
  for (const auto& s : stays) add_stay(s.id, "甲", s.city, std::nullopt, std::nullopt, std::nullopt, s.folios, s.created);
  exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = 's34'");
  exec("UPDATE hotel_stays SET created_at = NULL WHERE stay_id = 's38'");

  const OptText amounts[] = {std::nullopt, "", "1280", "1280.00", "¥1,280.00", "1280.004", "1280.005", "1279.995",
                             "1280.01", "1280.006", "1279.994", "1280元", "1.2.3", ".", "-1280", "1e25", huge, "1e3",
                             "1000", "5", "123.50", "abc", " 1280 "};
  const char* dates[] = {"2024-04-30", "2024-05-01", "2024-05-03", "2024-05-04", "2024-05-05", "2024-05-06",
                         "2024/05/04", "2024年05月04日", "04/05/2024", "2024-05-04 10:00", "garbage", "",
                         "0000-01-01", "9999-12-31", "2024-5-4"};
  const char* sellers[] = {"", "上海某某酒店", "北京某某酒店"};
  std::vector<Probe> probes;
  for (const auto& a : amounts)
    for (const char* d : dates)
      for (const char* s : sellers) probes.push_back({a, d, s});
  auto g = manager_->connection().lock();
  auto [found, largest] = expect_same_answers(*g, probes, "edge forms");
  EXPECT_GT(found, 100);
  EXPECT_GE(largest, 10u);
}

// The generated mixes of the benchmarks: the plain one, and the one whose
// stays take their folio's hotel name and a third of whose invoice totals are
// NULL. Each invoice of the mix asks, and for a share of the folios their
// own totals in other forms on the days around their stay.
TEST_F(StayCandidates, GeneratedMixesAnswerAsTheWalkOfEveryStay) {
  struct Case {
    std::uint64_t seed;
    bool relinkable;
  } cases[] = {{42, false}, {42, true}, {7, false}};
  for (const auto& c : cases) {
    const std::string layout = fmt::format("seed {}{}", c.seed, c.relinkable ? ", relinkable" : "");
    auto mix = seed::open_seed_database(dir_ / fmt::format("mix-{}-{}.db", c.seed, c.relinkable));
    ASSERT_TRUE(mix) << mix.error();
    auto g = (*mix)->connection().lock();
    auto made = seed::generate_ticket_mix(*g, seed::TicketMix{1200, c.seed});
    ASSERT_TRUE(made) << made.error();
    if (c.relinkable) ASSERT_TRUE(seed::make_stays_relinkable(*g));
    std::vector<Probe> probes;
    {
      auto st = g->prepare("SELECT total_amount, invoice_date, seller_name FROM hotel_invoices ORDER BY rowid");
      ASSERT_TRUE(st) << st.error();
      while (*st->step()) probes.push_back({st->column_text(0), st->column_text_or_empty(1), st->column_text_or_empty(2)});
    }
    {
      auto st = g->prepare(
          "SELECT total_amount, check_in_date, check_out_date FROM hotel_folios WHERE rowid % 10 = 0 ORDER BY rowid");
      ASSERT_TRUE(st) << st.error();
      while (*st->step()) {
        const std::string total = st->column_text_or_empty(0);
        const auto in = parse_ymd(st->column_text_or_empty(1));
        const auto out = parse_ymd(st->column_text_or_empty(2));
        const double v = amount_value(normalize_amount_text(total));
        int n = 0;
        for (const std::string& a : {total, "¥" + total, fmt::format("{:.3f}", v + 0.004)})
          for (const std::string& d : {in ? format_ymd(*in, -1) : std::string(), in ? format_ymd(*in) : std::string(),
                                       out ? format_ymd(*out, 2) : std::string(), out ? format_ymd(*out, 3) : std::string()})
            probes.push_back({a, d, ++n % 2 ? "" : "杭州西湖国宾馆"});
      }
    }
    auto [found, largest] = expect_same_answers(*g, probes, layout);
    EXPECT_GT(found, 20) << layout;
  }
}

// Linking new hotel invoices into a generated mix (each of a folio's total,
// dated on its stay, from a seller of no particular name or of the mix's
// hotels) leaves the stays, their lists and the folios as the build before
// the indexed read left them: the digests were taken with that build, on the
// mix's scattered layout.
TEST_F(StayCandidates, LinkingNewInvoicesIntoAGeneratedMixDecidesAsBefore) {
  struct Case {
    bool relinkable;
    const char* digest;
  } cases[] = {
      {false, "fb9de9d94a18d57d28a2b1a20374393dfe04630fb3652b44ca50d286eda212b3"},
      {true, "6d859066ec6f55cb15b4a88fe93b024d7c918a19410869274556787af2f7807d"},
  };
  for (const auto& c : cases) {
    const std::string what = c.relinkable ? "relinkable" : "plain";
    auto mix = seed::open_seed_database(dir_ / fmt::format("link-{}.db", c.relinkable));
    ASSERT_TRUE(mix) << mix.error();
    std::vector<std::pair<std::string, HotelInvoice>> added;
    {
      auto g = (*mix)->connection().lock();
      auto made = seed::generate_ticket_mix(*g, seed::TicketMix{1200, 42, seed::MixLayout::scattered});
      ASSERT_TRUE(made) << made.error();
      if (c.relinkable) ASSERT_TRUE(seed::make_stays_relinkable(*g));
      auto st = g->prepare(
          "SELECT folio_id, total_amount, check_out_date, hotel_name FROM hotel_folios WHERE rowid % 4 = 0 "
          "ORDER BY rowid");
      ASSERT_TRUE(st) << st.error();
      int n = 0;
      while (*st->step()) {
        const std::string id = fmt::format("new-{}", n);
        const char* sellers[] = {"酒店", "上海某某酒店", "北京王府井希尔顿酒店"};
        HotelInvoice inv;
        inv.invoice_id = id;
        inv.ticket_record_id = "t-" + id;
        inv.invoice_date = st->column_text_or_empty(2);
        inv.total_amount = st->column_text(1);
        inv.seller_name = sellers[n % 3];
        added.emplace_back(id, inv);
        ++n;
      }
      for (const auto& [id, inv] : added) {
        ASSERT_TRUE(seed::add_ticket(*g, inv.ticket_record_id, "酒店发票"));
        ASSERT_TRUE(seed::insert_row(*g, "hotel_invoices",
                                     {{"invoice_id", id},
                                      {"ticket_record_id", inv.ticket_record_id},
                                      {"invoice_number", id},
                                      {"invoice_date", *inv.invoice_date},
                                      {"seller_name", *inv.seller_name},
                                      {"total_amount", inv.total_amount.value_or("")}}));
      }
    }
    db::testing::replace_database_manager(*mix);
    for (const auto& [id, inv] : added) {
      auto r = link_hotel_invoice_to_stay(id, inv);
      EXPECT_TRUE(r) << what << " " << id << ": " << r.error();
    }
    db::testing::replace_database_manager(manager_);
    auto g = (*mix)->connection().lock();
    // New stays take a random id: they are told apart by their rows. Their
    // dates, which the invoice-only stay rule gives them, are left out: that
    // rule picks between stays of one name and start day in no fixed order,
    // so they may differ from run to run whatever the candidate read does.
    std::string text;
    auto st = g->prepare(
        "SELECT * FROM ( SELECT CASE WHEN stay_id LIKE 'stay-%' THEN stay_id ELSE 'new' END || '|' || "
        "quote(city_name) || '|' || quote(hotel_name_cn) || '|' || CASE WHEN stay_id LIKE 'stay-%' THEN "
        "quote(stay_start_date) || '|' || quote(stay_end_date) || '|' || quote(nights) || '|' ELSE '' END || "
        "quote(related_invoice_ids) || '|' || "
        "quote(related_folio_ids) || '|' || (deleted_at IS NOT NULL) AS line FROM hotel_stays UNION ALL "
        "SELECT folio_id || '|' || quote(hotel_name) FROM hotel_folios ) ORDER BY line");
    ASSERT_TRUE(st) << st.error();
    while (*st->step()) text += st->column_text_or_empty(0) + "\n";
    EXPECT_EQ(util::sha256_hex(text), c.digest) << what;
  }
}

}  // namespace
}  // namespace kvr::hotel_stay::test
