// A hotel history lists each stay in the city the warehouse places it in,
// with the money the hotel total counts for it, and each hotel invoice no
// stay lists as a row of its own: its total is the hotel money answer's for
// the same period and city. Places named after a mainland city in 香港
// (长沙湾, 天水围) are 香港's.
#include "insight_dispatch/question_seed.h"

#include <fmt/format.h>

namespace kvr::test {
namespace {

using nlohmann::json;
using namespace question_seed;

// A hotel invoice no stay lists, as a saved invoice the stay builder never
// matched leaves it.
Seeded add_unlisted_invoice(util::sqlite::Connection& c, const char* id, const char* day, const char* seller,
                            const char* amount) {
  if (auto r = etl_seed::add_ticket(c, std::string("hi-") + id, "酒店发票"); !r) return r;
  return etl_seed::insert_row(c, "hotel_invoices", {{"invoice_id", std::string("inv-") + id},
                                                    {"ticket_record_id", std::string("hi-") + id},
                                                    {"invoice_number", std::string("2511000000") + id},
                                                    {"invoice_date", day},
                                                    {"seller_name", seller},
                                                    {"total_amount", amount}});
}

// Stays and hotel invoices as the stay builder keeps them (asked on
// 2026-06-20): 2025-01 广州北京路粤海酒店 by its folio (980.00); 2025-08 a
// 如家快捷酒店 stay whose field names no city (450.00); 2025-10 海南大厦 of
// 北京 by its folio and invoice (900.00), and an invoice of 北京国际饭店 no
// stay lists (700.00); 2025-11 长沙湾维港酒店 with 长沙 written by an earlier
// reading (1,200.00) and 天水围嘉湖海逸酒店 (800.00), both of 香港; 2025-12
// 长沙湾田国际大酒店 of 长沙 (650.00); 2026-01 东方金月湾酒店 of 海南东方 by
// its folio and invoice (600.00); 2026-03 广州市东方宾馆 by its invoice, its
// field 东方 (480.00).
Seeded seed_history_places(util::sqlite::Connection& c) {
  for (auto r : {add_folio(c, "gz-bjl", "广州北京路粤海酒店", "2025-01-20", "2025-01-22", "980.00"),
                 add_stay(c, "none", "", "2025-08-04", "2025-08-06", "450.00", "如家快捷酒店"),
                 add_folio(c, "bj", "海南大厦", "2025-10-13", "2025-10-15", "900.00"),
                 add_hotel_invoice(c, "bj", "2025-10-15", "北京海南大厦有限公司", "900.00"),
                 add_unlisted_invoice(c, "bj-gj", "2025-10-20", "北京国际饭店有限公司", "700.00"),
                 add_stay(c, "hk-csw", "长沙", "2025-11-03", "2025-11-05", "1200.00", "长沙湾维港酒店"),
                 add_folio(c, "hk-tsw", "天水围嘉湖海逸酒店", "2025-11-05", "2025-11-07", "800.00"),
                 add_folio(c, "cs", "长沙湾田国际大酒店", "2025-12-08", "2025-12-10", "650.00"),
                 add_folio(c, "df", "东方金月湾酒店", "2026-01-26", "2026-01-28", "600.00"),
                 add_hotel_invoice(c, "df", "2026-01-28", "东方市金月湾酒店有限公司", "600.00"),
                 add_hotel_invoice(c, "gz-df", "2026-03-10", "广州市东方宾馆有限公司", "480.00")})
    if (!r) return r;
  return refresh_and_cluster(c);
}

class HotelHistoryPlaces : public QuestionsOnSeed {
 protected:
  void SetUp() override { open_seeded(seed_history_places, 2026, 6, 20); }
};

// Each history lists the hotels of its city as the warehouse places their
// stays, each with its money, and adds up to the hotel money answer of the
// same period and city.
TEST_F(HotelHistoryPlaces, AHistoryIsOfItsCitysStaysAndAddsUpToItsHotelMoney) {
  struct Asked {
    const char *history, *money;
    std::vector<std::string> hotels;  // latest first
    double total;
  };
  const Asked table[] = {
      {"去年10月在北京住了哪些酒店", "去年10月北京的酒店花了多少", {"北京国际饭店有限公司", "海南大厦"}, 1600.0},
      {"去年1月在广州住了哪些酒店", "去年1月广州的酒店花了多少", {"广州北京路粤海酒店"}, 980.0},
      {"今年在广州住过哪些酒店", "今年广州的酒店花了多少", {"广州市东方宾馆"}, 480.0},
      {"今年在东方市住过哪些酒店", "今年东方的酒店花了多少", {"东方金月湾酒店"}, 600.0},
      {"今年在东方住过哪些酒店", "今年东方的酒店花了多少", {"东方金月湾酒店"}, 600.0},
      {"去年在长沙住过哪些酒店", "去年长沙的酒店花了多少", {"长沙湾田国际大酒店"}, 650.0},
      {"去年在香港住过哪些酒店", "去年香港的酒店花了多少", {"天水围嘉湖海逸酒店", "长沙湾维港酒店"}, 2000.0},
      {"去年在天水住过哪些酒店", "去年天水的酒店花了多少", {}, 0.0},
      {"去年住过哪些酒店",
       "去年酒店花了多少",
       {"长沙湾田国际大酒店", "天水围嘉湖海逸酒店", "长沙湾维港酒店", "北京国际饭店有限公司", "海南大厦", "如家快捷酒店",
        "广州北京路粤海酒店"},
       5680.0},
  };
  for (const Asked& a : table) {
    SCOPED_TRACE(a.history);
    const json history = ask(a.history);
    std::vector<std::string> hotels;
    double sum = 0;
    for (const json& t : history["structured"]["tickets"]) {
      hotels.push_back(t.value("hotel_name", ""));
      if (t["amount"].is_number()) sum += t["amount"].get<double>();
    }
    EXPECT_EQ(hotels, a.hotels) << history.dump();
    EXPECT_EQ(sum, a.total) << history.dump();
    const std::string content = history["content"].get<std::string>();
    EXPECT_NE(content.find(fmt::format("共找到 {} 条", a.hotels.size())), std::string::npos) << content;
    EXPECT_NE(content.find(fmt::format("总金额 ¥{:.2f}", a.total)), std::string::npos) << content;
    const json money = ask(a.money);
    EXPECT_EQ(money["stats"]["hotel_amount"], a.total) << money.dump();
  }
}

// An invoice no stay lists is a row of its own, by its seller, date and
// amount; the stays' cities are the warehouse's, never a field read again.
TEST_F(HotelHistoryPlaces, AnUnlistedInvoiceIsARowAndEveryStayIsInItsWarehouseCity) {
  const json history = ask("去年10月在北京住了哪些酒店");
  const json& rows = history["structured"]["tickets"];
  ASSERT_EQ(rows.size(), 2u) << history.dump();
  EXPECT_EQ(rows[0]["line_type"], "hotel_invoice");
  EXPECT_EQ(rows[0]["biz_date"], "2025-10-20");
  EXPECT_EQ(rows[0]["amount"], 700.0);
  EXPECT_EQ(rows[0]["dest_city"], "北京");
  EXPECT_EQ(rows[1]["line_type"], "hotel");
  EXPECT_EQ(rows[1]["biz_date"], "2025-10-13");
  EXPECT_EQ(rows[1]["amount"], 900.0);  // its folio stands for its invoice
  // The warehouse's cities: 长沙 written for 长沙湾维港酒店 is 香港, the
  // builder writes 香港 for 天水围, 长沙湾田 stays 长沙, 东方 written for
  // 广州东方宾馆 is 广州, and the stay with no city has none.
  EXPECT_EQ(scalar("SELECT group_concat(hs.hotel_name_cn || ' ' || COALESCE(hs.city_name, '-') || ' ' || "
                   "COALESCE(das.city, '-'), '|') FROM (SELECT * FROM hotel_stays ORDER BY stay_start_date) hs JOIN "
                   "dwd_accommodation_stay das ON das.stay_id = hs.stay_id"),
            "广州北京路粤海酒店 广州 广州|如家快捷酒店  -|海南大厦 北京 北京|长沙湾维港酒店 长沙 香港|天水围嘉湖海逸酒店 香港 "
            "香港|长沙湾田国际大酒店 长沙 长沙|东方金月湾酒店 东方 东方|广州市东方宾馆 东方 广州");
  // 长沙湾 asked about is 香港.
  const json asked = ask("去年长沙湾的酒店花了多少");
  EXPECT_EQ(asked["query_plan"]["scopes"]["city"], "香港") << asked.dump();
  EXPECT_EQ(asked["stats"]["hotel_amount"], 2000.0) << asked.dump();
}

}  // namespace
}  // namespace kvr::test
