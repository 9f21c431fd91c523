#include "hotel_stay/stay_matching.h"

#include "city_mapping/hotel_name.h"
#include "hotel_stay/stay_text.h"
#include "util/text.h"

#include "hotel_stay/stay_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace kvr::hotel_stay::test {
namespace {

// The same-amount search as a plain reading of every live invoice with a
// seller, in table order, each total judged in the program: the answer the
// indexed search must give on any data.
std::optional<std::string> same_amount_invoice_by_reading_all(Connection& conn, const std::string& folio_amount) {
  std::string a(util::text::trim(folio_amount));
  if (a.empty()) return std::nullopt;
  double v = amount_value(normalize_amount_text(a));
  if (!(v > 0)) return std::nullopt;
  auto st = conn.prepare(
      "SELECT invoice_id, seller_name, total_amount FROM hotel_invoices "
      "WHERE deleted_at IS NULL AND seller_name IS NOT NULL AND TRIM(seller_name) != ''");
  EXPECT_TRUE(st) << st.error();
  std::optional<std::string> best;
  double best_score = -1;
  while (st && *st->step()) {
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    std::string r(util::text::trim(st->column_text_or_empty(2)));
    if (r.empty()) continue;
    if (!(std::fabs(v - amount_value(normalize_amount_text(r))) < 0.01)) continue;
    std::string seller = st->column_text_or_empty(1);
    std::string h = city_mapping::normalize_hotel_name(seller);
    if (city_mapping::is_generic_hotel_name(h)) continue;
    std::string c = city_mapping::extract_city_from_hotel_name(h);
    if (c.empty()) c = city_mapping::extract_city_from_hotel_name(seller);
    double score = c.empty() ? 0.0 : 1.0;
    if (!best || score > best_score) best = st->column_text_or_empty(0), best_score = score;
  }
  return best;
}

class SameAmountInvoice : public StayTest {};

// Totals in every stored form (signs, separators, blanks, wide characters,
// malformed numbers, cent boundaries, huge values), each under a seller
// without a city, a generic seller and a seller with a city, some deleted:
// for every amount a folio may carry the indexed search and the plain reading
// pick the same invoice.
TEST_F(SameAmountInvoice, IndexedSearchAgreesWithReadingEveryInvoice) {
  const std::vector<std::optional<std::string>> totals = {
      "300", "300.00", "¥300", "￥ 300", " ¥300 ", "$300.0", "€300", "300元", "３００", "　300", "\t300",
      "1,280.00", "1280", "¥1,280", "1 280", "1280.004", "1279.995", "1280.01", "1279.99", "1280.02",
      "100.01", "100", "1.2.3", "300.", ".5", "0.5", "-300", "+300", "3e2", "", " ", "abc", "¥", ",",
      "12345678901234.56", "123456789012345678", "123456789012345679", "99999999999999999999.5", std::nullopt};
  const std::vector<std::string> folio_amounts = {
      "300", "¥300.00", "1280", "1,280.00", "1280.01", "1279.99", "1280.03", "100.00", "100.01", "0.5", "0.50",
      "1.2", "12345678901234.56", "123456789012345678", "99999999999999999999.5", "300元", "0", "-300", "", "abc"};
  auto agree = [&](const std::string& what) {
    for (const auto& amount : folio_amounts) {
      HotelFolio f;
      f.total_amount = amount;
      auto g = manager_->connection().lock();
      auto expected = same_amount_invoice_by_reading_all(*g, amount);
      auto found = find_same_amount_invoice(*g, f);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found ? std::optional<std::string>((*found)->invoice_id) : std::nullopt, expected)
          << what << ", folio amount " << amount;
    }
  };
  // One seller without a city, a generic one, two with a city (the first of
  // them deleted in every other round) and a blank one, per total.
  int n = 0;
  auto add_round = [&](const std::optional<std::string>& total) {
    std::string k = std::to_string(n);
    add_invoice("a" + k, "金陵大酒店", "2024-05-01", total);
    add_invoice("b" + k, "上海酒店", "2024-05-01", total);
    add_invoice("c" + k, "南京金陵大酒店", "2024-05-01", total);
    add_invoice("d" + k, "北京希尔顿酒店", "2024-05-01", total);
    add_invoice("e" + k, " ", "2024-05-01", total);
    if (n++ % 2) exec("UPDATE hotel_invoices SET deleted_at = CURRENT_TIMESTAMP WHERE invoice_id = 'c" + k + "'");
  };
  // Each form alone, so that no other form of the same value hides a miss...
  for (const auto& total : totals) {
    exec("DELETE FROM hotel_invoices");
    add_round(total);
    agree("total " + total.value_or("NULL"));
  }
  // ...and all of them together, where the table order decides.
  exec("DELETE FROM hotel_invoices");
  for (const auto& total : totals) add_round(total);
  agree("all totals");
}

// The fuzzy name search as it read before: every live stay through the walk
// of the dates index, both containment tests on lowered names, per token.
std::vector<std::string> fuzzy_stays_by_reading_all(Connection& conn, const std::string& hotel_name) {
  auto st = conn.prepare(
      "SELECT stay_id FROM hotel_stays WHERE hotel_name_cn IS NOT NULL AND hotel_name_cn != '' "
      "AND (instr(lower(hotel_name_cn), lower(?1)) > 0 OR instr(lower(?1), lower(hotel_name_cn)) > 0) "
      "AND deleted_at IS NULL ORDER BY stay_start_date DESC");
  EXPECT_TRUE(st) << st.error();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& token : hotel_name_words(hotel_name)) {
    st->reset();
    EXPECT_TRUE(st->bind(1, token));
    while (*st->step())
      if (auto id = st->column_text(0); id && seen.insert(*id).second) out.push_back(*id);
  }
  return out;
}

class FuzzyHotelName : public StayTest {};

// Names that differ by ASCII case, by case outside ASCII (which lower()
// keeps), contain or are contained in the searched words, hold LIKE
// wildcards or a NUL byte, are numbers, blank, empty or NULL; stays
// deleted; many ties of start date broken by the end date (NULL too) and by
// the row: for every searched name the narrowed search gives the stays and
// the order of the full walk.
TEST_F(FuzzyHotelName, NarrowedSearchAgreesWithTheFullWalk) {
  const std::vector<std::string> names = {
      "上海外滩酒店", "外滩", "上海外滩酒店东楼", "Grand HYATT", "grand hyatt 上海", "HYATT", "hyatt",
      "Ä酒店", "ä酒店", "ＡＢ酒店", "ａｂ酒店", "上_酒店", "上%酒店", "100%", "酒", "上", "海外", " ", "外滩 ", "Aa"};
  int n = 0;
  const char* starts[] = {"2024-05-01", "2024-05-01", "2024-04-01", nullptr};
  const char* ends[] = {"2024-05-03", "2024-05-02", nullptr, "2024-05-03"};
  for (int round = 0; round < 3; ++round)
    for (const auto& name : names) {
      std::string id = "s" + std::to_string(n);
      add_stay(id, name, "上海", starts[n % 4] ? OptText(starts[n % 4]) : std::nullopt,
               ends[(n / 4) % 4] ? OptText(ends[(n / 4) % 4]) : std::nullopt, std::nullopt, std::nullopt);
      if (n % 7 == 3) exec("UPDATE hotel_stays SET deleted_at = CURRENT_TIMESTAMP WHERE stay_id = '" + id + "'");
      ++n;
    }
  add_stay("nul", std::nullopt, "上海", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);
  exec("UPDATE hotel_stays SET hotel_name_cn = '外滩' || char(0) || 'HYATT' WHERE stay_id = 'nul'");
  add_stay("number", std::nullopt, "上海", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);
  exec("UPDATE hotel_stays SET hotel_name_cn = 1005 WHERE stay_id = 'number'");
  add_stay("null", std::nullopt, "上海", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);
  add_stay("empty", "", "上海", "2024-05-01", "2024-05-03", std::nullopt, std::nullopt);

  const std::vector<std::string> searched = {
      "上海外滩酒店", "外滩", "外滩东楼", "grand-hyatt", "GRAND HYATT", "Hyatt上海", "ä酒店", "Ä酒店", "ＡＢ酒店",
      "上_酒店", "上%", "100%", "酒店", "上海", "1005", "10050", "外滩HYATT", "aa", "无此酒店", "a-b", ""};
  for (const auto& name : searched) {
    auto g = manager_->connection().lock();
    auto expected = fuzzy_stays_by_reading_all(*g, name);
    auto found = find_stays_by_fuzzy_hotel_name(*g, name);
    ASSERT_TRUE(found) << found.error();
    std::vector<std::string> ids;
    for (const auto& s : *found) ids.push_back(s.stay_id.value_or("?"));
    EXPECT_EQ(ids, expected) << name;
  }
}

}  // namespace
}  // namespace kvr::hotel_stay::test
