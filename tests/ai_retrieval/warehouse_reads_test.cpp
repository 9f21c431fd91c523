// The planner's first warehouse reads on seeded warehouse rows: period
// counts, city visits, period ticket details with purchasers, last visits and
// their enrichment.
#include "ai/plan/dw_folio_details.h"
#include "ai/plan/dw_query.h"
#include "ai/plan/dw_ticket_details.h"
#include "ai/plan/dw_visit.h"
#include "retrieval_fixture.h"

#include <algorithm>

namespace kvr::ai::plan {
namespace {

using test::retrieval::add_ticket;
using test::retrieval::insert_row;
using Value = test::etl_seed::Value;

// Writes warehouse rows straight into the dwd tables without running the ETL, so each test decides
// exactly which cities, dates and flags the reads meet, including combinations chosen to be
// awkward.
class WarehouseReadTest : public test::retrieval::RetrievalDb {
 protected:
  // Numbers the fact rows, so that one ticket can have several rows with distinct row ids, as the
  // period count test needs.
  int n_ = 0;
  void fact(const std::string& id, const char* line, Value date, Value dest = nullptr, Value origin = nullptr,
            Value refund = nullptr, Value hotel = nullptr, Value amount = 100.0) {
    ASSERT_TRUE(insert_row(conn(), "dwd_ticket_fact",
                           {{"dwd_row_id", "r" + std::to_string(++n_)}, {"ticket_record_id", id}, {"line_type", line},
                            {"source_table", "x"}, {"source_id", id}, {"biz_start_date", date}, {"dest_city", dest},
                            {"origin_city", origin}, {"refund_flag", refund}, {"hotel_name", hotel}, {"amount", amount}}));
  }
  void stay(const std::string& id, const char* in, const char* out, const char* city, int nights) {
    ASSERT_TRUE(insert_row(conn(), "dwd_accommodation_stay",
                           {{"stay_row_id", "s" + id}, {"stay_id", id}, {"check_in_date", in}, {"check_out_date", out},
                            {"city", city}, {"stay_nights", nights}}));
  }
  // The end of the trip comes before its start in the parameters, because most calls describe an
  // arrival and can leave the start out. A null or empty cluster means the activity belongs to no
  // trip.
  void activity(const std::string& id, Value cluster, const char* type, const char* date, Value end_city,
                Value end_location, Value start_location = nullptr, Value ids = nullptr, Value start_city = nullptr) {
    ASSERT_TRUE(insert_row(conn(), "dwd_trip_activity",
                           {{"activity_row_id", id}, {"cluster_id", cluster}, {"activity_type", type},
                            {"activity_date", date}, {"end_city", end_city}, {"end_location", end_location},
                            {"start_location", start_location}, {"ticket_record_ids", ids}, {"start_city", start_city},
                            {"amount", 55.5}}));
  }
};

TEST_F(WarehouseReadTest, CityVisitsCountArrivalsThenStays) {
  fact("a", "flight", "2026-03-02", "上海");
  fact("b", "flight", "2026-03-03", "上海");
  fact("c", "train", "2026-03-04", " 上海 ");
  // A refunded train ride is no visit, or 上海 would reach 3. The changed ticket below still counts,
  // and so does the flight marked refunded: that flag rules out trains only.
  fact("d", "train", "2026-03-05", "上海", nullptr, "退票");
  fact("e", "train", "2026-03-06", "杭州", nullptr, "始发改签");
  fact("f", "flight", "2026-03-07", "杭州", nullptr, "退票");
  fact("g", "dining_invoice", "2026-03-07", "成都");
  // A city made of nothing but ideographic spaces counts as blank and yields no entry.
  fact("h", "flight", "2026-03-08", "\u3000\u3000");
  stay("s1", "2026-03-01", "2026-03-02", "上海", 1);
  // Checks out on the first day of the range and so still touches it. It adds one visit, not its
  // nine nights; s3 ended before the range and adds none.
  stay("s2", "2026-02-20", "2026-03-01", "南京", 9);
  stay("s3", "2026-02-20", "2026-02-21", "武汉", 1);
  stay("s4", "2026-03-10", "2026-03-12", "Beijing", 2);
  auto v = count_city_visits(conn(), "2026-03-01", "2026-03-31");
  ASSERT_TRUE(v) << v.error().text();
  // " 上海 " groups before "上海": the later group's count replaces it. A city
  // reached by flight or train keeps its arrival count; ties by byte order.
  const CityCounts expected{{"上海", 2}, {"杭州", 2}, {"Beijing", 1}, {"南京", 1}};
  EXPECT_EQ(*v, expected);
}

TEST_F(WarehouseReadTest, PeriodCountsWithCityVariantsAndBoundParameters) {
  fact("a", "flight", "2026-03-31", "上海");
  // The same ticket a second time: tickets are counted, not rows, so "a" adds one.
  fact("a", "flight", "2026-03-31", "上海");
  // The time of day makes this date sort after the end "2026-03-31" as text, so the ticket is not
  // counted.
  fact("b", "train", "2026-03-31 08:00", "上海");
  fact("c", "hotel_invoice", "2026-03-05", nullptr, nullptr, nullptr, "上海外滩酒店");
  fact("d", "flight", "2026-03-05", "O'Hare");
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "hs1"}, {"city_name", "上海"}, {"stay_start_date", "2026-03-10"}}));
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "hs2"}, {"city_name", "上海"}, {"stay_start_date", "2026-03-10"}, {"deleted_at", "x"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "rt1"}, {"departure", "上海虹桥"}, {"destination", "外滩"}, {"trip_start_date", "2026-03-15"}}));
  auto all = ticket_list_records(conn(), "2026-03-01", "2026-03-31", std::nullopt);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, 1 + 2 + 1);  // one live stay, a and d, one ride trip without itineraries dated in March
  auto sh = ticket_list_records(conn(), "2026-03-01", "2026-03-31", std::string("Shanghai"));
  ASSERT_TRUE(sh);
  // The English name finds rows written in Chinese: the live stay, ticket "a" and the ride whose
  // departure names the city.
  EXPECT_EQ(*sh, 1 + 1 + 1);
  // The apostrophe has to reach the statement as a bound value; pasted into the SQL it would end
  // the literal. Only "d" names this city.
  auto quote = ticket_list_records(conn(), "2026-03-01", "2026-03-31", std::string("O'Hare"));
  ASSERT_TRUE(quote) << quote.error().text();
  EXPECT_EQ(*quote, 1);

  stay("s1", "2026-03-31", "2026-04-03", "上海", 3);
  stay("s2", "2026-02-01", "2026-02-05", "上海", 4);
  // The result is nights, not stays: the one overlapping stay has three. Nights after the end of
  // March are not cut off. The -1 keeps a failed read apart from a true zero.
  EXPECT_EQ(hotel_stay_count(conn(), "2026-03-01", "2026-03-31", std::string("上海")).value_or(-1), 3);
  EXPECT_EQ(hotel_stay_count(conn(), "2026-06-01", "2026-06-30", std::nullopt).value_or(-1), 0);

  ASSERT_TRUE(insert_row(conn(), "dwd_cluster_ticket", {{"cluster_id", "k1"}, {"ticket_record_id", "c"}, {"cluster_start_date", "2026-03-04"},
                                                        {"cluster_end_date", "2026-03-06"}, {"cluster_city", "苏州"}}));
  // The cluster itself names 苏州. It counts for 上海 because its ticket "c" is a hotel invoice
  // without a city whose hotel name holds that place.
  EXPECT_EQ(trip_units_in_period(conn(), "2026-03-01", "2026-03-31", std::string("上海")).value_or(-1), 1);
  EXPECT_EQ(trip_units_in_period(conn(), "2026-03-07", "2026-03-31", std::nullopt).value_or(-1), 0);
  // A missing stays table takes away only its own part of the sum: two tickets and one ride
  // remain, and the read does not fail.
  exec("DROP TABLE hotel_stays");
  EXPECT_EQ(ticket_list_records(conn(), "2026-03-01", "2026-03-31", std::nullopt).value_or(-1), 3);
}

TEST_F(WarehouseReadTest, TicketDetailsWithPurchasers) {
  for (const char* id : {"a", "b", "c", "gone"}) ASSERT_TRUE(add_ticket(conn(), id, "机票"));
  // A ticket deleted in the archive disappears from the details, while "orphan", which has no
  // archive row at all, stays listed without a name.
  exec("UPDATE archive_tickets SET deleted_at = 'x' WHERE ticket_record_id = 'gone'");
  fact("a", "flight", "2026-03-02", "上海");
  fact("b", "train", "2026-03-05", "北京");
  fact("c", "hotel_invoice", "2026-03-04", nullptr, nullptr, nullptr, "上海外滩酒店");
  fact("gone", "flight", "2026-03-06");
  fact("orphan", "flight", "2026-03-07");
  fact("text", "flight", "2026-03-08");
  // The amount can no longer be read as a number, so this row is skipped and the rest of the list
  // still comes back.
  exec("UPDATE dwd_ticket_fact SET amount = X'31' WHERE ticket_record_id = 'text'");
  // A purchaser name of blanks counts as missing, and the tax id is trimmed before it is stored.
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "i1"}, {"ticket_record_id", "c"}, {"purchaser_name", "  "},
                                                    {"purchaser_tax_id", " 91310000 "}}));
  ASSERT_TRUE(insert_row(conn(), "dining_invoices", {{"invoice_id", "d1"}, {"ticket_record_id", "a"}, {"purchaser_name", "甲公司"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_invoices", {{"invoice_id", "r1"}, {"ticket_record_id", "a"}, {"purchaser_name", "乙公司"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_invoices", {{"invoice_id", "r2"}, {"ticket_record_id", "b"}, {"purchaser_name", "丙"}, {"deleted_at", "x"}}));

  // An empty list of types means no type filter, not no match. Rows come newest first: 03-07,
  // 03-05, 03-04, 03-02.
  auto all = ticket_details(conn(), "2026-03-01", "2026-03-31", std::vector<std::string>{}, std::nullopt, 200);
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> order;
  for (const auto& d : *all) order.push_back(d.ticket_record_id);
  EXPECT_EQ(order, (std::vector<std::string>{"orphan", "b", "c", "a"}));
  EXPECT_FALSE((*all)[0].ticket_name.has_value());
  EXPECT_EQ((*all)[3].purchaser_name.value_or(""), "乙公司");  // the later table wins
  EXPECT_FALSE((*all)[2].purchaser_name.has_value());
  EXPECT_EQ((*all)[2].purchaser_tax_id.value_or(""), "91310000");
  EXPECT_FALSE((*all)[1].purchaser_name.has_value());

  // The type with a quote in it matches nothing and must not break the statement. Of the other two
  // types, "a" is in the city by its destination and "c" by its hotel name.
  auto sh = ticket_details(conn(), "2026-03-01", "2026-03-31", std::vector<std::string>{"flight", "hotel_invoice", "x'y"},
                           std::string("上海"), 200);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->size(), 2u);
  EXPECT_EQ(ticket_details(conn(), "2026-03-01", "2026-03-31", std::nullopt, std::nullopt, 0).value().size(), 0u);
  // Each count takes only its own kind of line from the given ids: "a" is the flight, "b" the
  // train, and an unknown id adds nothing.
  EXPECT_EQ(count_scoped_flight_tickets(conn(), "2026-03-01", "2026-03-31", {"a", "b", "zz"}), 1);
  EXPECT_EQ(count_scoped_train_tickets(conn(), "2026-03-01", "2026-03-31", {"a", "b", "zz"}), 1);

  // The last of 201 entries is the one with two purchasers, so a fill that stopped after 200 ids
  // would be caught. Entries are filled in place and keep their positions.
  std::vector<TicketDetail> many(201);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].ticket_record_id = i == 200 ? "a" : "n" + std::to_string(i);
  many[5].ticket_record_id = "c";
  ASSERT_TRUE(fill_purchaser_fields(conn(), many));
  EXPECT_EQ(many[200].purchaser_name.value_or(""), "乙公司");
  EXPECT_EQ(many[5].purchaser_tax_id.value_or(""), "91310000");
  // Here a missing invoice table is a failure, unlike in ticket_list_records, which counts on
  // without its stays table.
  exec("DROP TABLE dining_invoices");
  EXPECT_FALSE(fill_purchaser_fields(conn(), many));
}

TEST_F(WarehouseReadTest, LastVisitArrivalFirstClusterFirstThenCandidates) {
  // Three ways to match 上海: an arrival inside a trip, a newer arrival in no trip, and the newest
  // of all, a departure from there. The oldest one wins, since arrival goes before departure and
  // trip before no trip, ahead of the date.
  activity("old-cluster", "k1", "flight", "2026-01-05", "上海", "上海虹桥站");
  activity("new-loose", nullptr, "train", "2026-02-05", "上海", "上海南站");
  activity("depart", "k2", "train", "2026-03-01", "北京", "北京南站", "上海站");
  ASSERT_TRUE(add_ticket(conn(), "t1", "机票"));
  fact("t1", "flight", "2026-01-05", "上海");
  ASSERT_TRUE(insert_row(conn(), "dwd_cluster_ticket", {{"cluster_id", "k1"}, {"ticket_record_id", "t1"}}));

  auto v = resolve_last_visit(conn(), "  上海 ", false);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->visit.has_value());
  EXPECT_EQ(v->visit->activity_row_id, "old-cluster");
  EXPECT_FALSE(v->entity_followup_used);
  // The activity lists no ticket ids of its own; its ticket is found through cluster k1, and the
  // flight line behind it becomes the transport leg.
  ASSERT_EQ(v->visit->tickets.size(), 1u);
  EXPECT_EQ(v->visit->tickets[0].ticket_record_id, "t1");
  ASSERT_TRUE(v->visit->transport_leg.has_value());
  EXPECT_EQ(v->visit->transport_leg->line_type, "flight");

  // Two stored places hold this text, so the answer is a choice between both; 虹桥 fits one place
  // and resolves.
  auto places = resolve_place_candidates(conn(), "南站");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->status, PlaceStatus::Ambiguous);
  EXPECT_EQ(places->candidates, (std::vector<std::string>{"上海南站", "北京南站"}));
  auto one = resolve_place_candidates(conn(), "虹桥");
  EXPECT_EQ(one.value().status, PlaceStatus::Resolved);
  EXPECT_EQ(resolve_place_candidates(conn(), "   ").value().status, PlaceStatus::NotFound);
  EXPECT_FALSE(resolve_last_visit(conn(), "%_", false).value().visit->activity_row_id.empty());
  auto none = resolve_last_visit(conn(), "拉萨", false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->visit.has_value());

  // Without the activity table the visit read reports an error, while the city name 上海 still
  // resolves.
  exec("DROP TABLE dwd_trip_activity");
  auto missing = resolve_last_visit(conn(), "上海", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("Database error: ")) << missing.error().text();
  EXPECT_EQ(resolve_place_candidates(conn(), "上海").value().status, PlaceStatus::Resolved);
}

// The newest activity wins, a trip's activities first (an empty cluster id is
// no trip); of one day the activity stored first, on both sides, whatever
// its places.
TEST_F(WarehouseReadTest, LastVisitOfOneDayIsTheActivityStoredFirst) {
  activity("older", "k0", "train", "2026-01-01", "上海", "上海站");
  activity("tie-first", "k1", "train", "2026-02-01", "上海", "上海虹桥站");
  activity("tie-second", "k2", "flight", "2026-02-01", "上海", "上海东站");
  activity("no-trip", "", "flight", "2026-03-01", "上海", "上海浦东机场");
  activity("dep-first", "k3", "train", "2026-02-02", "北京", "北京南站", "杭州东站");
  activity("dep-second", "k4", "train", "2026-02-02", "北京", "北京东站", "杭州站");
  // Visits in no trip count only where no trip's activity matches.
  activity("loose-older", nullptr, "flight", "2026-03-05", "广州", "广州白云机场");
  activity("loose-newer", "", "train", "2026-03-06", "广州", "广州南站");
  // 上海 skips "no-trip" despite its later date, because its cluster id is empty, and takes the
  // first stored of the two on 02-01. 杭州 is reached only as a departure place, and the same tie
  // rule holds there. 广州 has no trip at all, so the newer of its loose activities wins.
  const std::pair<const char*, const char*> cases[] = {
      {"上海", "tie-first"}, {"杭州", "dep-first"}, {"广州", "loose-newer"}};
  for (auto [place, expected] : cases) {
    auto v = last_visit_to_location(conn(), place);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE(v->has_value()) << place;
    EXPECT_EQ((*v)->activity_row_id, expected) << place;
  }
}

TEST_F(WarehouseReadTest, EnrichmentThroughTicketIdsAndTheRideHailingFallback) {
  ASSERT_TRUE(add_ticket(conn(), "ride", "网约车行程单"));
  // The ticket has no fact row, so its detail has to be built from the activity itself. The blank
  // second id is dropped, and the blank end location becomes a missing value.
  activity("ride-act", nullptr, "ride_hailing", "2026-03-03", "上海", " ", "虹桥", "[\"ride\", \" \"]", "上海");
  activity("train-act", nullptr, "train", "2026-03-04", "上海", nullptr, nullptr, "tr");
  fact("tr", "train", "2026-03-04", "上海");
  fact("tr-other-day", "train", "2026-03-09", "上海");
  activity("blank-ids", nullptr, "ride_hailing", "2026-03-05", nullptr, nullptr, nullptr, "[\" \"]");

  // Only the row id, date and end city are set here. The start location and ticket ids asserted
  // below come from the stored activity, looked up by that row id.
  LocationVisit ride;
  ride.activity_row_id = "ride-act";
  ride.activity_date = "2026-03-03";
  ride.end_city = "上海";
  ride = enrich_location_visit(conn(), std::move(ride));
  ASSERT_EQ(ride.tickets.size(), 1u);
  EXPECT_EQ(ride.tickets[0].line_type, "ride_hailing_itinerary");
  EXPECT_EQ(ride.tickets[0].ticket_name.value_or(""), "ride");
  EXPECT_EQ(ride.tickets[0].start_location.value_or(""), "虹桥");
  EXPECT_FALSE(ride.tickets[0].end_location.has_value());
  // A ride-hailing trip gives a ticket but no transport leg, whereas the train below gives both.
  EXPECT_FALSE(ride.transport_leg.has_value());

  LocationVisit train;
  train.activity_row_id = "train-act";
  train.activity_date = "2026-03-04";
  train.end_city = "上海";
  train = enrich_location_visit(conn(), std::move(train));
  ASSERT_EQ(train.tickets.size(), 1u);
  // The other train to the same city is on another day and is not among the activity's ids, so it
  // does not join.
  EXPECT_EQ(train.tickets[0].ticket_record_id, "tr");
  EXPECT_EQ(train.transport_leg.value().line_type, "train");

  LocationVisit blank;
  blank.activity_row_id = "blank-ids";
  EXPECT_TRUE(enrich_location_visit(conn(), std::move(blank)).tickets.empty());

  // A JSON array of strings is split and its empty entries dropped; plain text is one id, trimmed.
  // An array holding anything but strings is not split, and its whole text is kept as a single id.
  EXPECT_EQ(parse_ticket_record_ids(" [\"a\", \"\", \"b\"] "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_ticket_record_ids(" t-1 "), (std::vector<std::string>{"t-1"}));
  EXPECT_EQ(parse_ticket_record_ids("[1, \"a\"]"), (std::vector<std::string>{"[1, \"a\"]"}));

  std::vector<TicketDetail> hotels(3);
  hotels[0].line_type = "hotel";
  hotels[0].hotel_name = " \u3000 ";
  hotels[1].line_type = "hotel";
  hotels[1].hotel_name = "  上海外滩华尔道夫酒店 ";
  hotels[2].line_type = "hotel_invoice";
  hotels[2].hotel_name = " x ";
  // Only lines of type "hotel" are touched: a name of blanks, ideographic ones included, becomes
  // missing and other names lose their leading blanks. The invoice line keeps its name as it was.
  normalize_hotel_rows(hotels);
  EXPECT_FALSE(hotels[0].hotel_name.has_value());
  EXPECT_FALSE(hotels[1].hotel_name.value_or("").starts_with(" "));
  EXPECT_EQ(hotels[2].hotel_name.value_or(""), " x ");
}

// A ticket is in a city by the city it names; a hotel's name decides only
// for a hotel line that names none, by the place written in it, and a
// name that merely holds a city's name puts it in no such city.
TEST_F(WarehouseReadTest, AHotelsNameDecidesOnlyWhereItsLineNamesNoCity) {
  struct Line {
    const char *id, *city, *hotel;
  };
  // The hotel names hold other cities' names on purpose: 东方 and 江山 in hotels whose line already
  // names a city, 眉山 inside 峨眉山, 南京 inside a street name, 凯里 inside a brand name.
  for (const Line& l : {Line{"bj", "北京", "北京王府井文华东方酒店"}, Line{"jh", "金华", "江山大酒店"},
                        Line{"em", nullptr, "峨眉山红珠山宾馆"}, Line{"sh", nullptr, "Hilton Shanghai Hongqiao"},
                        Line{"nj-street", nullptr, "南京路步行街酒店"}, Line{"kl", nullptr, "凯里亚德酒店"}}) {
    ASSERT_TRUE(add_ticket(conn(), l.id, "酒店发票"));
    fact(l.id, "hotel_invoice", "2026-04-02", l.city ? Value(l.city) : Value(nullptr),
         l.city ? Value(l.city) : Value(nullptr), nullptr, l.hotel);
  }
  struct Case {
    const char* city;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{"东方", {}}, Case{"江山", {}}, Case{"眉山", {}}, Case{"峨眉山", {"em"}},
                        Case{"北京", {"bj"}}, Case{"上海", {"sh"}}, Case{"Shanghai", {"sh"}}, Case{"南京", {}},
                        Case{"凯里", {}}, Case{"金华", {"jh"}}}) {
    auto rows = ticket_details(conn(), "2026-04-01", "2026-04-30", std::vector<std::string>{"hotel_invoice"},
                               std::string(c.city), 50);
    ASSERT_TRUE(rows) << rows.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.ticket_record_id);
    // All these lines share one date, so their order says nothing about the city rule and is
    // evened out before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.city;
  }
  // A hotel line written after a read is found by the next one.
  ASSERT_TRUE(add_ticket(conn(), "em2", "酒店发票"));
  // Written after the reads above, so an answer about hotel names kept from those reads would miss
  // it; with "em" the city now has two.
  fact("em2", "hotel_invoice", "2026-04-03", nullptr, nullptr, nullptr, "峨眉山金顶大酒店");
  auto later = ticket_details(conn(), "2026-04-01", "2026-04-30", std::vector<std::string>{"hotel_invoice"},
                              std::string("峨眉山"), 50);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(later->size(), 2u);
  // A folio row built by the period details reads the same way.
  struct Folio {
    std::optional<std::string> city;
    std::string hotel, asked;
    bool in;
  };
  // Checks the same rule on a row in memory, without the database: a city that is set decides, and
  // the hotel name is read only where none is. The English name still answers to 上海.
  for (const Folio& f : {Folio{"北京", "北京王府井文华东方酒店", "东方", false}, Folio{"峨眉山", "峨眉山宾馆", "眉山", false},
                         Folio{"北京", "北京王府井文华东方酒店", "北京", true},
                         Folio{std::nullopt, "峨眉山红珠山宾馆", "峨眉山", true},
                         Folio{std::nullopt, "峨眉山红珠山宾馆", "眉山", false},
                         Folio{std::nullopt, "Hilton Shanghai Hongqiao", "上海", true}}) {
    TicketDetail row;
    row.dest_city = row.origin_city = f.city;
    row.hotel_name = f.hotel;
    EXPECT_EQ(folio_in_city(row, f.asked), f.in) << f.hotel << " " << f.asked;
  }
}

// A city's last visit is by the city the trips read for the activity,
// never a place whose name holds the city's (凯里亚德酒店 of 南京, 峨眉山站);
// a place that is no city is still found by its name.
TEST_F(WarehouseReadTest, TheLastVisitToACityIsByTheActivitysCity) {
  activity("kaili-nj", "k1", "hotel_stay", "2026-03-01", "南京", "凯里亚德酒店(南京新街口店)");
  activity("kaili-hz", "k2", "hotel_stay", "2026-03-05", "杭州", "凯里亚德酒店(杭州西湖店)");
  activity("emei", "k3", "train", "2026-02-01", "峨眉山", "峨眉山站");
  // With no city on the stay, its hotel name places it in 峨眉山. One day newer than the train, it
  // becomes the last visit there.
  activity("emei-hotel", "k3", "hotel_stay", "2026-02-02", nullptr, "峨眉山红珠山宾馆");  // a stay naming no city
  for (const char* city : {"凯里", "眉山"}) {
    auto v = resolve_last_visit(conn(), city, false);
    ASSERT_TRUE(v) << v.error().text();
    // The streamed text is evaluated only when the check fails, that is when there is a visit, so
    // the dereference is not reached on an empty one.
    EXPECT_FALSE(v->visit.has_value()) << city << " " << v->visit->activity_row_id;
    EXPECT_FALSE(v->entity_followup_used) << city;
  }
  auto emei = resolve_last_visit(conn(), "峨眉山", false);
  ASSERT_TRUE(emei && emei->visit);
  EXPECT_EQ(emei->visit->activity_row_id, "emei-hotel");
  // A brand is no city, so the search goes by place name. Both hotels match, and the stay of 03-05
  // wins over that of 03-01.
  auto brand = resolve_last_visit(conn(), "凯里亚德", false);
  ASSERT_TRUE(brand && brand->visit);
  EXPECT_EQ(brand->visit->activity_row_id, "kaili-hz");
}

}  // namespace
}  // namespace kvr::ai::plan
