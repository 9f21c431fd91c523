// The rides and hotel documents of a trip's first and last day as the tool
// and the page's re-cluster command store them: the refresh writes flights
// before rides, and a ride at home that comes first in time must neither end
// the trip nor become a trip of its own; a hotel invoice dated on the day of
// check-out belongs to its stay's trip.
#include "rebuild/trip_days_fixture.h"

namespace kvr::rebuild::test {
namespace {

TEST_F(TripDaysTest, RidesAtHomeJoinTheTripOfTheirDayOrStayOutsideTrips) {
  const fs::path db = cwd() / "kvr.db";
  seed_year(db);
  if (HasFatalFailure()) return;
  // The trip each ticket belongs to after the run ("-": none).
  const TripOf expected = {
      {"ride-eve", "-"},  // the evening before: not the day of departure
      {"ride-to-hongqiao", "3月北京出差"},
      {"mar-out", "3月北京出差"},
      {"fo-bj", "3月北京出差"},
      {"ride-in-beijing", "3月北京出差"},
      {"ride-to-capital", "3月北京出差"},
      {"mar-back", "3月北京出差"},
      {"ride-from-hongqiao", "3月北京出差"},
      {"ride-night", "-"},  // a later ride at home that day: not the ride home
      {"ride-commute", "-"},
      {"jan-out", "1月广州出差"},
      {"fo-gz", "1月广州出差"},
      {"jan-back", "1月广州出差"},
  };
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(fmt::format("run {}", run_no));
    const RunResult r = run(db.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL "
                       "ORDER BY start_date"),
              (std::vector<std::vector<std::string>>{{"1月广州出差", "2025-01-06", "2025-01-08"},
                                                     {"3月北京出差", "2025-03-10", "2025-03-12"}}));
    expect_trip_of(db, expected);
    // Every activity of the March trip's days carries the trip back.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN trip_clusters tc USING (cluster_id) "
                         "WHERE tc.cluster_name = '3月北京出差' AND tc.deleted_at IS NULL"),
              "8");
  }
}

// The page's command starts from the archive tickets, the tool from the
// warehouse: on the same tickets both store the same trips. Hotels date their
// invoices on the day of check-out; one invoice was archived before every
// other ticket, two after them; a stay in 杭州 has an invoice and no folio.
TEST_F(TripDaysTest, TheCommandStoresTheTripsTheToolStores) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_hotel_invoice(c, "gz", "广州", "2025-01-08", "900.00");
    add_year(c, true);
    add_train(c, "may-out", "2025-05-20", "08:00", "上海虹桥站", "杭州东站");
    ASSERT_TRUE(seed::insert_row(c, "hotel_stays",
                                 {{"stay_id", "stay-hz"},
                                  {"city_name", "杭州"},
                                  {"stay_start_date", "2025-05-20"},
                                  {"stay_end_date", "2025-05-21"},
                                  {"related_invoice_ids", "inv-hz"}}));
    add_train(c, "may-back", "2025-05-21", "17:00", "杭州东站", "上海虹桥站");
    add_hotel_invoice(c, "bj", "北京", "2025-03-12", "900.00");
    add_hotel_invoice(c, "hz", "杭州", "2025-05-21", "450.00");
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;

  // By hand: the two flights or trains, each stay once (by its folio, the
  // 杭州 stay without one by its invoice); the rides have no invoices.
  const Trips by_tool = trips(tool_db);
  EXPECT_EQ(by_tool, (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                            {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
                            {"5月杭州出差", "2025-05-20", "2025-05-21", "596.00"}}));
  EXPECT_EQ(trips(command_db), by_tool);
  EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    expect_trip_of(db, {{"in-gz", "1月广州出差"}, {"fo-gz", "1月广州出差"}, {"in-bj", "3月北京出差"},
                        {"fo-bj", "3月北京出差"}, {"in-hz", "5月杭州出差"}, {"may-back", "5月杭州出差"}});
  }
}

// Hotel invoices that no stay lists, as when linking them to their stays
// failed: each counts once, in the trip whose days hold it when its hotel is
// in a city of that trip, or as the invoice of its stay when it is one (same
// hotel, at most the folio's amount, as the room without the minibar, dated
// in the stay or soon after check-out, the nearest stay at that hotel); it
// never makes a trip of its own.
TEST_F(TripDaysTest, AHotelInvoiceNoStayListsCountsOnceInTheTripItBelongsTo) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_year(c, true);
    add_hotel_invoice(c, "gz", "广州", "2025-01-08", "900.00");
    add_hotel_invoice(c, "bj", "北京", "2025-03-12", "900.00");
    // In the 广州 trip's days, of a 广州 hotel: the trip's.
    add_hotel_invoice(c, "gz-lost", "广州白云宾馆", "2025-01-07", "480.00");
    // A 广州 hotel's invoice dated during the 北京 trip: not the trip's.
    add_hotel_invoice(c, "gz-in-bj", "广州花园", "2025-03-11", "350.00");
    // 长沙: a stay with its folio and invoice, and another hotel's invoice.
    add_train(c, "cs-out", "2025-06-02", "08:00", "上海虹桥站", "长沙南站");
    add_stay_in(c, "cs", "长沙", "2025-06-02", "2025-06-04", true);
    add_hotel_invoice(c, "cs", "长沙", "2025-06-04", "900.00");
    add_hotel_invoice(c, "cs-other", "长沙乙", "2025-06-03", "300.00");
    add_train(c, "cs-back", "2025-06-04", "17:00", "长沙南站", "上海虹桥站");
    // 南京, two weekly stays at one hotel, each with its folio and no
    // invoice; the invoice of the second arrives unlisted on check-out.
    for (const auto& [week, in, out] : {std::tuple{"1", "2025-08-04", "2025-08-06"}, {"2", "2025-08-11", "2025-08-13"}}) {
      add_train(c, std::string("nj-out-") + week, in, "08:00", "上海虹桥站", "南京南站");
      add_stay_in(c, std::string("nj") + week, "南京", in, out);
      add_train(c, std::string("nj-back-") + week, out, "17:00", "南京南站", "上海虹桥站");
    }
    add_hotel_invoice(c, "nj-lost", "南京", "2025-08-13", "900.00");
    // 武汉: the stay's invoice issued two weeks after check-out.
    add_train(c, "wh-out", "2025-09-01", "08:00", "上海虹桥站", "武汉站");
    add_stay_in(c, "wh", "武汉", "2025-09-01", "2025-09-03");
    add_train(c, "wh-back", "2025-09-03", "17:00", "武汉站", "上海虹桥站");
    add_hotel_invoice(c, "wh-late", "武汉", "2025-09-17", "900.00");
    // 南京金陵饭店: the folio of 1240 (room 1200, minibar 40) and the hotel's
    // invoice for the room alone, dated the day of check-out; a second visit
    // with no stay, only the hotel's invoice of 450.
    add_priced_train(c, "jl-out", "2025-07-07", "08:00", "上海虹桥站", "南京南站", "140.00");
    add_hotel_stay(c, "jl", "南京", "南京金陵饭店", "2025-07-07", "2025-07-09", "1240.00");
    add_priced_train(c, "jl-back", "2025-07-09", "17:00", "南京南站", "上海虹桥站", "140.00");
    add_seller_hotel_invoice(c, "jl-room", "南京金陵饭店有限公司", "2025-07-09", "1200.00");
    add_priced_train(c, "jl2-out", "2025-07-20", "08:00", "上海虹桥站", "南京南站", "140.00");
    add_priced_train(c, "jl2-back", "2025-07-21", "17:00", "南京南站", "上海虹桥站", "140.00");
    add_seller_hotel_invoice(c, "jl-again", "南京金陵饭店有限公司", "2025-07-21", "450.00");
  });
  if (HasFatalFailure()) return;
  fs::create_directories(command_db.parent_path());
  fs::copy_file(tool_db, command_db);
  for (int run_no = 1; run_no <= 2; ++run_no) {
    const RunResult r = run(tool_db.string());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  run_command(command_db);
  if (HasFatalFailure()) return;

  // By hand: flights 1,280 and trains 73 each way; each stay by its 900
  // folio (which stands for its invoice, listed or taken); 480 and 300 by
  // their own amounts.
  const Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3940.00"},
                          {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
                          {"6月长沙出差", "2025-06-02", "2025-06-04", "1346.00"},
                          {"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"},
                          {"7月南京出差", "2025-07-20", "2025-07-21", "730.00"},
                          {"8月南京出差", "2025-08-04", "2025-08-06", "1046.00"},
                          {"8月南京出差", "2025-08-11", "2025-08-13", "1046.00"},
                          {"9月武汉出差", "2025-09-01", "2025-09-03", "1046.00"}};
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), expected);
    expect_trip_of(db, {{"in-gz-lost", "1月广州出差"},
                        {"in-gz-in-bj", "-"},
                        {"in-cs-other", "6月长沙出差"},
                        {"in-cs", "6月长沙出差"},
                        {"in-nj-lost", "8月南京出差"},
                        {"in-wh-late", "9月武汉出差"},
                        {"in-jl-room", "7月南京出差"},
                        {"in-jl-again", "7月南京出差"}});
    // The room's invoice is the first visit's, the invoice of 450 the second's.
    EXPECT_EQ(rows(db, "SELECT ct.ticket_record_id, tc.start_date FROM cluster_tickets ct JOIN trip_clusters tc "
                       "USING (cluster_id) WHERE ct.ticket_record_id IN ('in-jl-room', 'in-jl-again') "
                       "AND tc.deleted_at IS NULL ORDER BY 1"),
              (Trips{{"in-jl-again", "2025-07-20"}, {"in-jl-room", "2025-07-07"}}));
    // The unlisted 南京 invoice is the second week's.
    EXPECT_EQ(scalar(db, "SELECT tc.start_date FROM cluster_tickets ct JOIN trip_clusters tc USING (cluster_id) "
                         "WHERE ct.ticket_record_id = 'in-nj-lost' AND tc.deleted_at IS NULL"),
              "2025-08-11");
  }
  EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
}

// A stay whose folio ticket the user deleted still gives its trip its
// nights, but the warehouse's membership rows are those of live tickets
// only, as the refresh writes them: the page's command, which no refresh
// follows, leaves none for the deleted ticket.
TEST_F(TripDaysTest, TheWarehouseMembershipOfATripLeavesOutADeletedTicket) {
  const fs::path db = cwd() / "kvr.db";
  seed_archive(db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    ASSERT_TRUE(c.execute("UPDATE archive_tickets SET deleted_at = '2025-02-01 00:00:00' WHERE ticket_record_id = "
                          "'fo-gz'"));
  });
  if (HasFatalFailure()) return;
  run_command(db);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL"),
            (Trips{{"1月广州出差", "2025-01-06", "2025-01-08"}}));
  EXPECT_EQ(rows(db, "SELECT ticket_record_id FROM cluster_tickets ORDER BY 1"),
            (Trips{{"fo-gz"}, {"jan-back"}, {"jan-out"}}));
  EXPECT_EQ(rows(db, "SELECT ticket_record_id FROM dwd_cluster_ticket ORDER BY 1"),
            (Trips{{"jan-back"}, {"jan-out"}}));
}

// A hotel invoice no stay lists is its stay's own when it is the stay's
// hotel's, dated in the stay or within 30 days after check-out, and its
// amount fits the folio (at most 1% above it, at least 10.00 above it being
// allowed, and no less than four fifths of it): the stay then counts once,
// by its folio, wherever other trips lie. One that fits no folio counts by
// its own amount in the trip of its hotel's city that holds its day or ended
// the day before (a visit by car, the invoice dated at check-out), and that
// trip ends on its day. Home is 上海 (January's 广州 trip); each version is
// a database of its own; the 南京 trips go by train, 140.00 each way.
TEST_F(TripDaysTest, AStaysOwnInvoiceIsKnownByItsAmountAndAnyOtherCountsInItsHotelsTrip) {
  struct Version {
    const char* name;
    const char* folio;
    const char *invoice_day, *invoice;  // the 南京金陵饭店 invoice no stay lists
    bool hangzhou;                      // a trip to 杭州 07-12..07-13 (100.00 each way, a 600.00 stay)
    bool second_visit;                  // a dinner in 南京 on 07-20 (120.00), no leg
    Trips expected;                     // the trips after January's
    const char* trip_of_invoice;        // the start of the trip holding the invoice ("-": none)
  };
  const Version versions[] = {
      {"a few yuan above the folio", "1200.00", "2025-07-09", "1203.00", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1480.00"}}, "2025-07-07"},
      {"1% above the folio", "1200.00", "2025-07-09", "1212.00", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1480.00"}}, "2025-07-07"},
      {"more than 1% above the folio", "1200.00", "2025-07-09", "1213.00", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "2693.00"}}, "2025-07-07"},
      {"10.00 above a small folio", "300.00", "2025-07-09", "310.00", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "580.00"}}, "2025-07-07"},
      {"more than 10.00 above a small folio", "300.00", "2025-07-09", "310.50", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "890.50"}}, "2025-07-07"},
      {"the room without the minibar", "1240.00", "2025-07-09", "1200.00", false, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"}}, "2025-07-07"},
      {"a second visit by car", "1240.00", "2025-07-21", "450.00", false, true,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"}, {"7月南京出差", "2025-07-20", "2025-07-21", "570.00"}},
       "2025-07-20"},
      {"a second visit's invoice on the day of its dinner", "1240.00", "2025-07-20", "450.00", false, true,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"}, {"7月南京出差", "2025-07-20", "2025-07-20", "570.00"}},
       "2025-07-20"},
      {"the invoice on the first day of the next trip", "1240.00", "2025-07-12", "1240.00", true, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"}, {"7月杭州出差", "2025-07-12", "2025-07-13", "800.00"}},
       "2025-07-07"},
      {"a smaller invoice on the first day of the next trip", "1240.00", "2025-07-12", "450.00", true, false,
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1520.00"}, {"7月杭州出差", "2025-07-12", "2025-07-13", "800.00"}},
       "-"},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const VersionDbs dbs = version_dbs(v.name);
    run_version(dbs, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_priced_train(c, "nj-out", "2025-07-07", "08:00", "上海虹桥站", "南京南站", "140.00");
      add_hotel_stay(c, "jl", "南京", "南京金陵饭店", "2025-07-07", "2025-07-09", v.folio);
      add_priced_train(c, "nj-back", "2025-07-09", "17:00", "南京南站", "上海虹桥站", "140.00");
      if (v.hangzhou) {
        add_priced_train(c, "hz-out", "2025-07-12", "08:00", "上海虹桥站", "杭州东站", "100.00");
        add_hotel_stay(c, "hz", "杭州", "杭州西湖国宾馆", "2025-07-12", "2025-07-13", "600.00");
        add_priced_train(c, "hz-back", "2025-07-13", "17:00", "杭州东站", "上海虹桥站", "100.00");
      }
      if (v.second_visit) add_meal(c, "nj-dinner", "2025-07-20", "南京大牌档餐饮有限公司", "120.00");
      add_seller_hotel_invoice(c, "jl", "南京金陵饭店有限公司", v.invoice_day, v.invoice);
    });
    if (HasFatalFailure()) return;
    Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"}};
    expected.insert(expected.end(), v.expected.begin(), v.expected.end());
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), expected);
      EXPECT_EQ(scalar(db, "SELECT COALESCE(MIN(tc.start_date), '-') FROM cluster_tickets ct JOIN trip_clusters tc "
                           "USING (cluster_id) WHERE ct.ticket_record_id = 'in-jl' AND tc.deleted_at IS NULL"),
                v.trip_of_invoice);
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

// A flight out whose ticket gives no time of departure: the 07:00 ride to the
// airport that day still starts the trip, as it does before a timed flight;
// the ride home at 19:00 after the untimed flight back still ends it, and the
// ride of the evening before stays out.
TEST_F(TripDaysTest, TheRideToTheAirportBeforeAnUntimedFlightJoinsItsTrip) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_one_ride(c, "ride-eve", "2025-06-09 20:00", kHome, "上海市浦东新区世纪大道100号");
    add_timed_flight(c, "jun-out", "2025-06-10", nullptr, "上海虹桥", "西安咸阳");
    add_one_ride(c, "ride-to-hongqiao", "2025-06-10 07:00", kHome, kHongqiao);
    add_stay_in(c, "xa", "西安", "2025-06-10", "2025-06-12");
    add_one_ride(c, "ride-in-xian", "2025-06-11 10:00", "西安市雁塔区雁塔路1号", "西安市碑林区东大街1号");
    add_timed_flight(c, "jun-back", "2025-06-12", nullptr, "西安咸阳", "上海虹桥");
    add_one_ride(c, "ride-home", "2025-06-12 19:00", kHongqiao, kHome);
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;

  const TripOf expected = {{"ride-eve", "-"},
                           {"ride-to-hongqiao", "6月西安出差"},
                           {"jun-out", "6月西安出差"},
                           {"fo-xa", "6月西安出差"},
                           {"ride-in-xian", "6月西安出差"},
                           {"jun-back", "6月西安出差"},
                           {"ride-home", "6月西安出差"}};
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL "
                       "AND start_date >= '2025-06-01'"),
              (Trips{{"6月西安出差", "2025-06-10", "2025-06-12"}}));
    expect_trip_of(db, expected);
  }
  // Every warehouse activity of the trip's days but the evening ride carries the trip.
  EXPECT_EQ(scalar(tool_db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN trip_clusters tc USING (cluster_id) "
                            "WHERE tc.cluster_name = '6月西安出差' AND tc.deleted_at IS NULL"),
            "7");
}

// Rides at home and rides whose addresses name no city the tables can read
// open no trip in either path; such a ride on a day of a trip joins it and
// its invoice counts there once. Home is 上海: the invoices' rides run from
// 徐汇区 to 浦东新区 three times in October and on the days before and after
// the March trip; 朝阳区 and 通州区 are districts of more than one city.
TEST_F(TripDaysTest, RidesAtHomeOrWithoutACityOpenNoTripAndCountInTheTripOfTheirDay) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  constexpr const char* kXuhui = "上海市徐汇区漕溪北路";
  constexpr const char* kPudong = "上海市浦东新区世纪大道100号";
  seed_archive(tool_db, [&](util::sqlite::Connection& c) {
    add_year(c, false);
    for (const char* id : {"didi-1", "didi-2", "didi-3"})
      add_ride_invoice(c, id, fmt::format("2025-10-{}", 13 + id[5] - '1').c_str(), kXuhui, kPudong, "22.00");
    add_ride_invoice(c, "didi-before", "2025-03-09", kXuhui, kPudong, "22.00");
    add_ride_invoice(c, "didi-after", "2025-03-13", kXuhui, kPudong, "22.00");
    // After the ride home on the trip's last day.
    add_one_ride(c, "ride-unread-in-trip", "2025-03-12 21:00", "朝阳区建国路1号", "通州区新华大街2号");
    add_ride_invoice(c, "didi-unread-in-trip", "2025-03-12", "朝阳区建国路1号", "通州区新华大街2号", "35.00");
    add_one_ride(c, "ride-unread-alone", "2025-06-20 10:00", "朝阳区建国路1号", "通州区新华大街2号");
    add_one_ride(c, "ride-home-alone", "2025-06-20 18:00", kXuhui, kPudong);
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;
  // kvr_rebuild's second run starts from the clusters of its first.
  const RunResult again = run(tool_db.string());
  ASSERT_EQ(again.status, 0) << again.err;

  const Trips expected{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                       {"3月北京出差", "2025-03-10", "2025-03-12", "3495.00"}};
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), expected);
    expect_trip_of(db, {{"didi-1", "-"},
                        {"didi-2", "-"},
                        {"didi-3", "-"},
                        {"didi-before", "-"},
                        {"didi-after", "-"},
                        {"ride-unread-in-trip", "3月北京出差"},
                        {"didi-unread-in-trip", "3月北京出差"},
                        {"ride-unread-alone", "-"},
                        {"ride-home-alone", "-"},
                        {"ride-in-beijing", "3月北京出差"}});
  }
  EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
}

// Districts that several cities share, written without their city, at the
// home they belong to: the rides make no trip of their own in either path,
// and one on the day a trip ends counts in that trip.
TEST_F(TripDaysTest, RidesInSharedDistrictsWithoutTheirCityMakeNoTrip) {
  struct Case {
    const char *home, *airport, *from, *to;
  };
  const Case cases[] = {{"上海", "上海虹桥", "宝山区牡丹江路1号", "普陀区曹杨路2号"},
                        {"北京", "北京首都", "朝阳区建国路1号", "通州区新华大街2号"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.home);
    const fs::path tool_db = dir_ / k.home / "tool" / "kvr.db";
    const fs::path command_db = dir_ / k.home / "command" / "kvr.db";
    fs::create_directories(tool_db.parent_path());
    seed_archive(tool_db, [&](util::sqlite::Connection& c) {
      add_timed_flight(c, "out", "2025-01-06", "09:00", k.airport, "广州白云");
      add_stay_in(c, "gz", "广州", "2025-01-06", "2025-01-08");
      add_timed_flight(c, "back", "2025-01-08", "17:00", "广州白云", k.airport);
      add_one_ride(c, "ride-last-day", "2025-01-08 21:00", k.from, k.to);
      add_one_ride(c, "ride-1", "2025-02-10 09:00", k.from, k.to);
      add_one_ride(c, "ride-2", "2025-02-11 18:00", k.to, k.from);
    });
    if (HasFatalFailure()) return;
    run_tool_and_command(tool_db, command_db);
    if (HasFatalFailure()) return;
    for (const auto& db : {tool_db, command_db}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"}}));
      expect_trip_of(db, {{"ride-last-day", "1月广州出差"}, {"ride-1", "-"}, {"ride-2", "-"}});
    }
  }
}

// Trips to county-level cities and back by a ride to the station at home:
// the city of an address, a station and a stay is the county-level city,
// whatever city the itinerary gives, and a district only one city has (姑苏区)
// is that city's. Each case on a database of its own, through the tool and
// the command; itineraries carry no money.
TEST_F(TripDaysTest, TripsToCountyLevelCitiesAndByUniqueDistrictsCloseAndKeepTheirCity) {
  struct Case {
    const char* name;
    const char *station, *city, *hotel, *ride_from, *itinerary_city;
    const char *train, *stay;
    Trips expected;
  };
  const Trips january = {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"}};
  auto with_january = [&](Trips t) {
    t.insert(t.begin(), january.begin(), january.end());
    return t;
  };
  const Case cases[] = {
      {"kunshan", "昆山南", "昆山", "昆山城市名人酒店", "昆山市前进西路1号", nullptr, "35.00", "800.00",
       with_january({{"7月昆山出差", "2025-07-07", "2025-07-09", "835.00"}})},
      {"kunshan-suzhou", "昆山南", "昆山", "昆山城市名人酒店", "昆山市前进西路1号", "苏州市", "35.00", "800.00",
       with_january({{"7月昆山出差", "2025-07-07", "2025-07-09", "835.00"}})},
      {"zhangjiagang", "张家港", "张家港", "张家港国贸酒店", "张家港市杨舍镇人民中路1号", nullptr, "45.00",
       "500.00", with_january({{"7月张家港出差", "2025-07-07", "2025-07-09", "545.00"}})},
      {"yiwu", "义乌", "义乌", "义乌国际大酒店", "义乌市稠城街道工人北路1号", nullptr, "150.00", "600.00",
       with_january({{"7月义乌出差", "2025-07-07", "2025-07-09", "750.00"}})},
      {"suzhou", "苏州", "苏州", "苏州平江府酒店", "姑苏区观前街1号", nullptr, "40.00", "600.00",
       with_january({{"7月苏州出差", "2025-07-07", "2025-07-09", "640.00"}})},
      {"kunshan after its prefecture", "昆山南", "昆山", "昆山城市名人酒店", "苏州市昆山市前进西路1号", "苏州市", "35.00",
       "800.00", with_january({{"7月昆山出差", "2025-07-07", "2025-07-09", "835.00"}})},
      {"changshu", "常熟", "常熟", "常熟虞山宾馆", "常熟市虞山街道海虞北路1号", "苏州市", "30.00", "500.00",
       with_january({{"7月常熟出差", "2025-07-07", "2025-07-09", "530.00"}})},
      {"jiangyin", "江阴", "江阴", "江阴国际大酒店", "江阴市澄江街道人民中路1号", nullptr, "55.00", "450.00",
       with_january({{"7月江阴出差", "2025-07-07", "2025-07-09", "505.00"}})},
      {"cixi", "慈溪", "慈溪", "慈溪杭州湾大酒店", "慈溪市白沙路街道三北大街1号", "宁波市", "90.00", "700.00",
       with_january({{"7月慈溪出差", "2025-07-07", "2025-07-09", "790.00"}})},
      {"jinjiang", "晋江", "晋江", "晋江佰翔世纪酒店", "晋江市青阳街道世纪大道1号", "泉州市", "300.00", "600.00",
       with_january({{"7月晋江出差", "2025-07-07", "2025-07-09", "900.00"}})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const VersionDbs dbs = version_dbs(k.name);
    run_version(dbs, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_priced_train(c, "out", "2025-07-07", "08:00", "上海虹桥站", (std::string(k.station) + "站").c_str(),
                       k.train);
      add_hotel_stay(c, "stay", k.city, k.hotel, "2025-07-07", "2025-07-09", k.stay);
      add_one_ride(c, "ride-back", "2025-07-09 17:00", k.ride_from, "上海虹桥站", k.itinerary_city);
    });
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), k.expected);
      expect_trip_of(db, {{"out", k.expected.back()[0]}, {"fo-stay", k.expected.back()[0]},
                          {"ride-back", k.expected.back()[0]}});
      expect_only_known_cities(db);
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

// Meals billed by sellers on a city's own main street (西安南大街, 沈阳中街)
// and in a county-level city (义乌): each meal is in its trip's city, and a
// trip to 义乌 is named after 义乌 alone.
TEST_F(TripDaysTest, MealsOnACitysMainStreetOrInACountyLevelCityKeepTheirTripsCity) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_timed_flight(c, "xa-out", "2025-07-14", "08:00", "上海虹桥", "西安咸阳");
    add_timed_flight(c, "xa-back", "2025-07-16", "18:00", "西安咸阳", "上海虹桥");
    add_timed_flight(c, "sy-out", "2025-09-01", "08:00", "上海虹桥", "沈阳桃仙");
    add_timed_flight(c, "sy-back", "2025-09-03", "18:00", "沈阳桃仙", "上海虹桥");
    add_priced_train(c, "yw-out", "2025-08-04", "08:00", "上海虹桥站", "义乌站", "150.00");
    add_priced_train(c, "yw-back", "2025-08-05", "18:00", "义乌站", "上海虹桥站", "150.00");
    const std::tuple<const char*, const char*, const char*> meals[] = {
        {"meal-xa", "2025-07-15", "老孙家饭庄西安南大街店"},
        {"meal-yw", "2025-08-04", "义乌国际商贸城宾馆"},
        {"meal-sy", "2025-09-02", "沈阳中街大酒店"}};
    for (const auto& [id, day, seller] : meals) {
      ASSERT_TRUE(seed::add_ticket(c, id, "餐饮发票"));
      ASSERT_TRUE(seed::insert_row(c, "dining_invoices", {{"invoice_id", std::string("inv-") + id},
                                                          {"ticket_record_id", id},
                                                          {"invoice_date", day},
                                                          {"seller_name", seller},
                                                          {"total_amount", "88.00"}}));
    }
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows(tool_db, "SELECT source_id, start_city FROM dwd_trip_activity WHERE activity_type = 'dining' "
                          "ORDER BY source_id"),
            (std::vector<std::vector<std::string>>{{"inv-meal-sy", "沈阳"}, {"inv-meal-xa", "西安"},
                                                   {"inv-meal-yw", "义乌"}}));
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                {"7月西安出差", "2025-07-14", "2025-07-16", "2648.00"},
                                {"8月义乌出差", "2025-08-04", "2025-08-05", "388.00"},
                                {"9月沈阳出差", "2025-09-01", "2025-09-03", "2648.00"}}));
    expect_trip_of(db, {{"meal-xa", "7月西安出差"}, {"meal-yw", "8月义乌出差"}, {"meal-sy", "9月沈阳出差"}});
  }
}

// A generated mix of every kind of ticket, refreshed: the command and the
// tool store the same trips, and put every ticket in the same trip.
TEST_F(TripDaysTest, OnAGeneratedMixTheCommandStoresTheTripsTheToolStores) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  copy_seeded(tool_db);
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;
  const Trips by_command = trips(command_db);
  EXPECT_FALSE(by_command.empty());
  const auto tickets_by_command = trip_of(command_db);
  // The tool's second run starts from the warehouse its first run refreshed.
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(fmt::format("run {}", run_no));
    if (run_no == 2) {
      const RunResult r = run(tool_db.string());
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(trips(tool_db), by_command);
    EXPECT_EQ(trip_of(tool_db), tickets_by_command);
  }
}

TEST_F(TripDaysTest, OnAGeneratedMixEveryTripCityIsOneTheTablesKnow) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  copy_seeded(tool_db);
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;
  for (const auto& db : {tool_db, command_db}) expect_only_known_cities(db);
}

// Meals on the 广州 trip billed by sellers that name no city of theirs: a
// province's company, a brand's branch, a street named after 北京, an
// English company name; one seller of 广州 itself. Beside the stay in 广州 a
// second stay whose city was kept as a province's name, its invoice listed.
TEST_F(TripDaysTest, SellersThatNameNoCityAddNoneToTheirTrip) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    const std::pair<const char*, const char*> meals[] = {{"meal-sc", "四川海底捞餐饮股份有限公司"},
                                                         {"meal-qjd", "全聚德(前门店)"},
                                                         {"meal-street", "北京路大酒店"},
                                                         {"meal-en", "SHANGHAI某某餐饮有限公司"},
                                                         {"meal-gz", "广州酒家餐饮有限公司"}};
    for (const auto& [id, seller] : meals) {
      ASSERT_TRUE(seed::add_ticket(c, id, "餐饮发票"));
      ASSERT_TRUE(seed::insert_row(c, "dining_invoices", {{"invoice_id", std::string("inv-") + id},
                                                          {"ticket_record_id", id},
                                                          {"invoice_date", "2025-01-07"},
                                                          {"seller_name", seller},
                                                          {"total_amount", "120.00"}}));
    }
    add_hotel_invoice(c, "gd", "广东", "2025-01-08", "900.00");
    add_stay_in(c, "gd", "广东", "2025-01-06", "2025-01-08", true);
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows(tool_db, "SELECT source_id, start_city, end_city FROM dwd_trip_activity WHERE activity_type = "
                          "'dining' ORDER BY source_id"),
            (std::vector<std::vector<std::string>>{{"inv-meal-en", "", ""},
                                                   {"inv-meal-gz", "广州", "广州"},
                                                   {"inv-meal-qjd", "", ""},
                                                   {"inv-meal-sc", "", ""},
                                                   {"inv-meal-street", "", ""}}));
  EXPECT_EQ(rows(tool_db, "SELECT DISTINCT COALESCE(start_city, 'NULL') FROM dwd_trip_activity WHERE source_id "
                          "LIKE 'stay-gd%' UNION ALL SELECT COALESCE(city, 'NULL') FROM dwd_accommodation_stay WHERE "
                          "stay_id = 'stay-gd' UNION ALL SELECT COALESCE(origin_city, 'NULL') || ' ' || "
                          "COALESCE(dest_city, 'NULL') FROM dwd_ticket_fact WHERE source_id = 'inv-gd'"),
            (std::vector<std::vector<std::string>>{{""}, {"NULL"}, {"NULL NULL"}}));
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date FROM trip_clusters WHERE deleted_at IS NULL"),
              (Trips{{"1月广州出差", "2025-01-06", "2025-01-08"}}));
    expect_only_known_cities(db);
  }
}

// Cities read from ride addresses and flight codes decide where trips end.
// Home is 上海. July in 长春 with a ride from 「北京大街1号」 (a street there);
// August in 苏州, back by a ride to 「上海虹桥站」 the itinerary puts in
// 苏州, then a commute at home; September in 鞍山 with a ride in 「铁西区」;
// October in 香港 by agency codes (PVG -> HKG); November in 西宁, the flights'
// other ends read as CNY and VAT from the invoice; December in 苏州 again,
// back by a ride to 「虹桥火车站」, the station written without its city.
TEST_F(TripDaysTest, StationsStreetsDistrictsAndCodesGiveTheCitiesTheyAreIn) {
  const fs::path tool_db = cwd() / "kvr.db";
  const fs::path command_db = dir_ / "command" / "kvr.db";
  seed_archive(tool_db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_timed_flight(c, "jul-out", "2025-07-07", "09:00", "上海虹桥", "长春龙嘉");
    add_stay_in(c, "cc", "长春", "2025-07-07", "2025-07-09");
    add_one_ride(c, "ride-cc", "2025-07-08 10:00", "北京大街1号", "人民大街5988号");
    add_timed_flight(c, "jul-back", "2025-07-09", "17:00", "长春龙嘉", "上海虹桥");

    add_train(c, "aug-out", "2025-08-11", "08:00", "上海虹桥站", "苏州北站");
    add_stay_in(c, "sz", "苏州", "2025-08-11", "2025-08-13");
    add_one_ride(c, "ride-sz", "2025-08-12 10:00", "苏州市姑苏区人民路1号", "苏州市吴中区东吴北路2号", "苏州市");
    add_one_ride(c, "ride-back", "2025-08-13 16:00", "苏州市姑苏区人民路1号", "上海虹桥站", "苏州市");
    add_one_ride(c, "ride-commute", "2025-08-14 09:00", kHome, "上海市浦东新区世纪大道100号", "上海市");

    add_timed_flight(c, "sep-out", "2025-09-15", "09:00", "上海浦东", "鞍山腾鳌");
    add_stay_in(c, "as", "鞍山", "2025-09-15", "2025-09-17");
    add_one_ride(c, "ride-as", "2025-09-16 10:00", "铁西区兴华街1号", "铁西区人民路2号");
    add_timed_flight(c, "sep-back", "2025-09-17", "17:00", "鞍山腾鳌", "上海浦东");

    add_timed_flight(c, "oct-out", "2025-10-10", "09:00", "PVG", "HKG");
    add_timed_flight(c, "oct-back", "2025-10-12", "17:00", "HKG", "PVG");

    add_timed_flight(c, "nov-out", "2025-11-05", "09:00", "CNY", "西宁");
    add_stay_in(c, "xn", "西宁", "2025-11-05", "2025-11-07");
    add_timed_flight(c, "nov-back", "2025-11-07", "17:00", "西宁", "VAT");

    add_train(c, "dec-out", "2025-12-08", "08:00", "上海虹桥站", "苏州北站");
    add_stay_in(c, "sz2", "苏州", "2025-12-08", "2025-12-10");
    add_one_ride(c, "ride-back-hq", "2025-12-10 16:00", "苏州市姑苏区人民路1号", "虹桥火车站", "苏州市");
  });
  if (HasFatalFailure()) return;
  run_tool_and_command(tool_db, command_db);
  if (HasFatalFailure()) return;

  const Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                          {"7月长春出差", "2025-07-07", "2025-07-09", "3460.00"},
                          {"8月苏州出差", "2025-08-11", "2025-08-13", "973.00"},
                          {"9月鞍山出差", "2025-09-15", "2025-09-17", "3460.00"},
                          {"10月香港出差", "2025-10-10", "2025-10-12", "2560.00"},
                          {"11月西宁出差", "2025-11-05", "2025-11-07", "3460.00"},
                          {"12月苏州出差", "2025-12-08", "2025-12-10", "973.00"}};
  EXPECT_EQ(trips(tool_db), expected);
  expect_trip_of(tool_db, {{"ride-cc", "7月长春出差"}, {"ride-as", "9月鞍山出差"}});
  // The command reads the July and September rides and airports from the
  // tickets' own texts; the stations, the way back by ride and the codes it
  // reads as the warehouse does.
  EXPECT_EQ(rows(command_db, "SELECT cluster_name, start_date, end_date, total_amount FROM trip_clusters "
                             "WHERE deleted_at IS NULL AND substr(start_date, 6, 2) NOT IN ('07', '09') "
                             "ORDER BY start_date"),
            (Trips{expected[0], expected[2], expected[4], expected[5], expected[6]}));
  for (const auto& db : {tool_db, command_db}) {
    SCOPED_TRACE(db.string());
    expect_trip_of(db, {{"ride-back", "8月苏州出差"}, {"ride-commute", "-"}, {"oct-out", "10月香港出差"},
                        {"nov-out", "11月西宁出差"}, {"nov-back", "11月西宁出差"},
                        {"ride-back-hq", "12月苏州出差"}});
  }
  // No currency or document code is a city anywhere the warehouse names one.
  EXPECT_EQ(rows(tool_db, "SELECT DISTINCT end_city FROM dwd_trip_activity WHERE activity_type = 'flight' "
                          "AND activity_date >= '2025-10-01' ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{""}, {"上海"}, {"西宁"}, {"香港"}}));
  EXPECT_EQ(scalar(tool_db, "SELECT COUNT(*) FROM (SELECT start_city AS c FROM dwd_trip_activity UNION ALL "
                            "SELECT end_city FROM dwd_trip_activity UNION ALL SELECT origin_city FROM dwd_ticket_fact "
                            "UNION ALL SELECT dest_city FROM dwd_ticket_fact) WHERE c IN ('CNY', 'VAT', 'HKG')"),
            "0");
}

// A resident of 武汉, whose trains leave from 汉口 and 武昌, through a year:
// by train to 仙桃 and back, out by train to 恩施 and back by air (a ride at
// home two days before), by train to 重庆 and to 南京 and back; and a visitor
// from 上海 who reaches 汉口 and leaves from 武昌. Each trip by its hand sum,
// through the tool and the command; a station named after an area of its
// city is in that city.
TEST_F(TripDaysTest, TrainsFromABigCitysAreaStationsMakeTheTripsOfItsResidents) {
  const VersionDbs resident = version_dbs("wuhan");
  run_version(resident, [](util::sqlite::Connection& c) {
    add_invoiced_flight(c, "jan-out", "2024-01-08", "08:00", "武汉天河", "北京首都", "2024-01-08");
    add_stay_in(c, "bj", "北京", "2024-01-08", "2024-01-10");
    add_invoiced_flight(c, "jan-back", "2024-01-10", "18:00", "北京首都", "武汉天河", "2024-01-10");

    add_priced_train(c, "mar-out", "2024-03-04", "08:00", "汉口", "仙桃西", "42.50");
    add_hotel_stay(c, "xt", "仙桃", "仙桃某酒店", "2024-03-04", "2024-03-05", "426.00");
    add_priced_train(c, "mar-back", "2024-03-05", "17:00", "仙桃西", "汉口", "42.50");

    add_one_ride(c, "ride-home", "2024-05-06 09:00", "武汉市江汉区解放大道1号", "武汉市武昌区中北路2号", "武汉市");
    add_priced_train(c, "may-out", "2024-05-08", "08:00", "汉口站", "恩施站", "176.00");
    add_stay_in(c, "es", "恩施", "2024-05-08", "2024-05-10");
    add_invoiced_flight(c, "may-back", "2024-05-10", "18:00", "恩施许家坪", "武汉天河", "2024-05-10", "658.00");

    add_priced_train(c, "jul-out", "2024-07-15", "08:00", "武昌", "重庆西", "293.00");
    add_hotel_stay(c, "cq", "重庆", "重庆某酒店", "2024-07-15", "2024-07-18", "2107.00");
    add_priced_train(c, "jul-back", "2024-07-18", "15:00", "沙坪坝", "汉口", "293.00");

    add_priced_train(c, "nov-out", "2024-11-11", "08:00", "武昌站", "南京南站", "219.50");
    add_hotel_stay(c, "nj", "南京", "南京某酒店", "2024-11-11", "2024-11-13", "1380.00");
    add_priced_train(c, "nov-back", "2024-11-13", "16:00", "江宁站", "汉口站", "219.50");
  });
  if (HasFatalFailure()) return;
  for (const auto& db : {resident.tool, resident.command}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月北京出差", "2024-01-08", "2024-01-10", "3460.00"},
                                {"3月仙桃出差", "2024-03-04", "2024-03-05", "511.00"},
                                {"5月恩施出差", "2024-05-08", "2024-05-10", "1734.00"},
                                {"7月重庆出差", "2024-07-15", "2024-07-18", "2693.00"},
                                {"11月南京出差", "2024-11-11", "2024-11-13", "1819.00"}}));
    expect_trip_of(db, {{"ride-home", "-"}, {"mar-out", "3月仙桃出差"}, {"nov-back", "11月南京出差"}});
    EXPECT_EQ(rows(db, "SELECT DISTINCT start_city FROM dwd_trip_activity WHERE activity_type = 'train' "
                       "ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"仙桃"}, {"南京"}, {"武汉"}, {"重庆"}}));
  }
  EXPECT_EQ(trip_of(resident.command), trip_of(resident.tool));

  const VersionDbs visitor = version_dbs("visitor");
  run_version(visitor, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_priced_train(c, "mar-out", "2025-03-17", "08:00", "上海虹桥", "汉口", "312.00");
    add_stay_in(c, "wh", "武汉", "2025-03-17", "2025-03-19");
    add_priced_train(c, "mar-back", "2025-03-19", "17:00", "武昌", "上海虹桥", "312.00");
  });
  if (HasFatalFailure()) return;
  for (const auto& db : {visitor.tool, visitor.command}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                {"3月武汉出差", "2025-03-17", "2025-03-19", "1524.00"}}));
  }
}

// A trip's name holds the cities where it spends its time and the ends of
// its legs; never home, nor the city of the station or airport on the home
// side when what happens there is the leg and the ride to or from it, nor a
// prefecture whose airport lies in the county-level city the trip went to.
// Home 上海: a stay in 晋江 reached through 泉州晋江国际机场 and one in 新郑
// through 郑州新郑国际机场, rides to and from the airports. Home 苏州 (its
// trains to 南京 and 杭州): flights from 上海虹桥 with the rides between home
// and the airport, one back by train to 苏州北, one out by train and back by
// air to 上海虹桥 with the ride home.
TEST_F(TripDaysTest, ATripsNameHoldsTheCitiesWhereItSpendsItsTime) {
  const WholeTrips versions[] = {
      {"晋江 through 泉州's airport",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "jj-out", "2025-09-08", "08:00", "上海虹桥", "泉州晋江");
         add_one_ride(c, "jj-r1", "2025-09-08 11:00", "泉州晋江国际机场", "晋江市青阳街道世纪大道1号");
         add_stay_in(c, "jj", "晋江", "2025-09-08", "2025-09-10");
         add_one_ride(c, "jj-r2", "2025-09-10 15:00", "晋江市青阳街道世纪大道1号", "泉州晋江国际机场");
         add_timed_flight(c, "jj-back", "2025-09-10", "18:00", "泉州晋江", "上海虹桥");
       },
       {{"9月晋江出差", "2025-09-08", "2025-09-10", "3460.00"}},
       {{"jj-r2", "9月晋江出差"}}},
      {"新郑 through 郑州's airport",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "xz-out", "2025-02-17", "08:00", "上海虹桥", "郑州新郑");
         add_one_ride(c, "xz-r1", "2025-02-17 11:00", "郑州新郑国际机场T2", "新郑市中华北路1号");
         add_stay_in(c, "xz", "新郑", "2025-02-17", "2025-02-19");
         add_timed_flight(c, "xz-back", "2025-02-19", "18:00", "郑州新郑", "上海虹桥");
       },
       {{"2月新郑出差", "2025-02-17", "2025-02-19", "3460.00"}},
       {{"xz-r1", "2月新郑出差"}}},
  };
  expect_whole_trips(versions);

  const VersionDbs suzhou = version_dbs("suzhou");
  run_version(suzhou, [](util::sqlite::Connection& c) {
    constexpr const char* kSuzhouHome = "苏州市姑苏区人民路100号";
    add_train(c, "jan-out", "2025-01-13", "08:00", "苏州北站", "南京南站");
    add_stay_in(c, "nj", "南京", "2025-01-13", "2025-01-14");
    add_train(c, "jan-back", "2025-01-14", "17:00", "南京南站", "苏州北站");
    add_train(c, "feb-out", "2025-02-10", "08:00", "苏州站", "杭州东站");
    add_stay_in(c, "hz", "杭州", "2025-02-10", "2025-02-11");
    add_train(c, "feb-back", "2025-02-11", "17:00", "杭州东站", "苏州站");

    add_one_ride(c, "mar-r1", "2025-03-10 06:00", kSuzhouHome, kHongqiao, "苏州市");
    add_timed_flight(c, "mar-out", "2025-03-10", "08:30", "上海虹桥", "北京首都");
    add_stay_in(c, "bj", "北京", "2025-03-10", "2025-03-12");
    add_timed_flight(c, "mar-back", "2025-03-12", "15:00", "北京首都", "上海虹桥");
    add_one_ride(c, "mar-r2", "2025-03-12 17:30", kHongqiao, kSuzhouHome, "上海市");

    add_train(c, "may-out", "2025-05-12", "08:00", "苏州北站", "深圳北站");
    add_stay_in(c, "sz", "深圳", "2025-05-12", "2025-05-14");
    add_timed_flight(c, "may-back", "2025-05-14", "15:00", "深圳宝安", "上海虹桥");
    add_one_ride(c, "may-r", "2025-05-14 18:30", kHongqiao, kSuzhouHome, "上海市");

    add_one_ride(c, "dec-r1", "2025-12-01 06:00", kSuzhouHome, kHongqiao, "苏州市");
    add_timed_flight(c, "dec-out", "2025-12-01", "08:30", "上海虹桥", "北京首都");
    add_stay_in(c, "bj2", "北京", "2025-12-01", "2025-12-03");
    add_priced_train(c, "dec-back", "2025-12-03", "14:00", "北京南站", "苏州北站", "523.50");
  });
  if (HasFatalFailure()) return;
  for (const auto& db : {suzhou.tool, suzhou.command}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月南京出差", "2025-01-13", "2025-01-14", "1046.00"},
                                {"2月杭州出差", "2025-02-10", "2025-02-11", "1046.00"},
                                {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
                                {"5月深圳出差", "2025-05-12", "2025-05-14", "2253.00"},
                                {"12月北京出差", "2025-12-01", "2025-12-03", "2703.50"}}));
    expect_only_known_cities(db);
  }
  EXPECT_EQ(trip_of(suzhou.command), trip_of(suzhou.tool));
}

// Journeys out and back without a time of departure, with timed rides on
// their days: the ride to the station before the journey out, a ride in 厦门
// the morning of the journey back, the ride home after it and a later ride
// at home that evening. A journey without a time comes after its day's
// activities in the city it leaves and before those in the city it reaches,
// so the morning ride in 厦门 and the hotel belong to the one trip, and the
// evening's second ride at home stays out of it. The same by air, by air with
// the ride in 厦门 billed, both again with the airport written without its
// city (高崎机场T4) and with a ride in 厦门 to a place that names no city (a
// street, a mall: never a city of the trip's name), and by train.
TEST_F(TripDaysTest, UntimedJourneysTakeTheirPlaceAmongTheRidesOfTheirDay) {
  struct Version {
    const char* name;
    const char* out_from;
    const char* out_to;
    const char* station;  // the ride out ends there, the ride home starts there
    const char* in_xiamen;  // where the ride in 厦门 ends
    bool train;
    bool billed;  // the ride in 厦门 is billed (45.00)
    const char* total;
  };
  const Version versions[] = {
      {"flight", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "厦门高崎国际机场T4航站楼", false, false, "3460.00"},
      {"billed ride", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "厦门高崎国际机场T4航站楼", false, true, "3505.00"},
      {"airport without its city", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "高崎机场T4", false, false, "3460.00"},
      {"billed ride to the airport without its city", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "高崎机场T4", false, true,
       "3505.00"},
      {"train", "上海虹桥站", "厦门北站", "上海虹桥站", "厦门北站", true, false, "1046.00"},
      {"ride to a street", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "中山路步行街", false, false, "3460.00"},
      {"billed ride to a mall", "上海虹桥", "厦门高崎", "上海虹桥国际机场T2航站楼", "万象城", false, true, "3505.00"},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const auto [tool_db, command_db] = version_dbs(v.name);
    run_version({tool_db, command_db}, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_one_ride(c, "ride-eve", "2025-05-18 20:00", kHome, "上海市浦东新区世纪大道100号");
      add_one_ride(c, "ride-out", "2025-05-19 17:30", kHome, v.station);
      if (v.train) {
        add_train(c, "xm-out", "2025-05-19", nullptr, v.out_from, v.out_to);
        add_train(c, "xm-back", "2025-05-21", nullptr, v.out_to, v.out_from);
      } else {
        add_timed_flight(c, "xm-out", "2025-05-19", nullptr, v.out_from, v.out_to);
        add_timed_flight(c, "xm-back", "2025-05-21", nullptr, v.out_to, v.out_from);
      }
      add_hotel_invoice(c, "xm", "厦门", "2025-05-21", "900.00");
      add_stay_in(c, "xm", "厦门", "2025-05-19", "2025-05-21", true);
      if (v.billed)
        add_billed_ride(c, "xm", "2025-05-21 10:00", "厦门市思明区中山路1号", v.in_xiamen, "45.00");
      else
        add_one_ride(c, "rt-xm", "2025-05-21 10:00", "厦门市思明区中山路1号", v.in_xiamen);
      add_one_ride(c, "ride-home", "2025-05-21 21:00", v.station, kHome);
      add_one_ride(c, "ride-late", "2025-05-21 22:30", kHome, "上海市静安区南京西路1000号");
    });
    if (HasFatalFailure()) return;

    TripOf expected = {{"ride-eve", "-"},          {"ride-out", "5月厦门出差"}, {"xm-out", "5月厦门出差"},
                       {"fo-xm", "5月厦门出差"},   {"in-xm", "5月厦门出差"},    {"rt-xm", "5月厦门出差"},
                       {"xm-back", "5月厦门出差"}, {"ride-home", "5月厦门出差"}, {"ride-late", "-"}};
    if (v.billed) expected.emplace_back("ri-xm", "5月厦门出差");
    for (const auto& db : {tool_db, command_db}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(rows(db, "SELECT cluster_name, start_date, end_date, total_amount FROM trip_clusters "
                         "WHERE deleted_at IS NULL AND start_date >= '2025-05-01'"),
                (Trips{{"5月厦门出差", "2025-05-19", "2025-05-21", v.total}}));
      expect_trip_of(db, expected);
    }
    EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
  }
}

// A stay's money counts in one trip only, the one that holds its nights,
// however else a trip reaches it: two stays at one hotel whose ids begin
// alike, the later one on a trip that never closes (so no trip holds its
// nights); an invoice both stays list; the August stay's invoice dated in
// the December trip; a day room with no night. Each
// version is an 8月 苏州 trip (two trains of 73.00 and a 900.00 folio) and a
// 12月 one at the same hotel.
TEST_F(TripDaysTest, EachStaysMoneyCountsOnlyInTheTripOfItsNights) {
  struct Version {
    const char* name;
    bool dec_closes;
    const char* invoice_day;  // a 900.00 hotel invoice's day (nullptr: none)
    const char* listed_by;    // the stays that list it
    bool aug_day_room;        // the August stay is in and out on 08-12
    Trips expected;           // the trips after January's
  };
  const Trips both = {{"8月苏州出差", "2025-08-11", "2025-08-13", "1046.00"},
                      {"12月苏州出差", "2025-12-08", "2025-12-10", "1046.00"}};
  const Version versions[] = {
      {"the later trip never closes", false, nullptr, nullptr, false, {both[0]}},
      {"an invoice both stays list", true, "2025-12-10", "'stay-sz', 'stay-sz2'", false, both},
      {"the August invoice dated in December", true, "2025-12-09", "'stay-sz'", false, both},
      {"a day room", true, nullptr, nullptr, true, both},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const auto [tool_db, command_db] = version_dbs(v.name);
    run_version({tool_db, command_db}, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_train(c, "aug-out", "2025-08-11", "08:00", "上海虹桥站", "苏州北站");
      add_stay_in(c, "sz", "苏州", v.aug_day_room ? "2025-08-12" : "2025-08-11",
                  v.aug_day_room ? "2025-08-12" : "2025-08-13");
      add_train(c, "aug-back", "2025-08-13", "17:00", "苏州北站", "上海虹桥站");
      add_train(c, "dec-out", "2025-12-08", "08:00", "上海虹桥站", "苏州北站");
      add_stay_in(c, "sz2", "苏州", "2025-12-08", "2025-12-10");
      if (v.dec_closes)
        add_train(c, "dec-back", "2025-12-10", "17:00", "苏州北站", "上海虹桥站");
      else
        add_one_ride(c, "dec-ride", "2025-12-10 16:00", "苏州市姑苏区人民路1号", "苏州市姑苏区观前街2号", "苏州市");
      if (v.invoice_day) {
        add_hotel_invoice(c, "x", "苏州", v.invoice_day, "900.00");
        ASSERT_TRUE(c.execute(
            fmt::format("UPDATE hotel_stays SET related_invoice_ids = 'inv-x' WHERE stay_id IN ({})", v.listed_by)));
      }
    });
    if (HasFatalFailure()) return;

    Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"}};
    expected.insert(expected.end(), v.expected.begin(), v.expected.end());
    for (const auto& db : {tool_db, command_db}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), expected);
    }
    EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
  }
}

// 北京 07-07..07-09, back at 09:00, and 广州 from 15:00 that day to 07-11
// (its stay left to the caller).
void add_back_to_back(util::sqlite::Connection& c) {
  add_timed_flight(c, "bj-out", "2025-07-07", "08:00", "上海虹桥", "北京首都");
  add_stay_in(c, "bj", "北京", "2025-07-07", "2025-07-09");
  add_timed_flight(c, "bj-back", "2025-07-09", "09:00", "北京首都", "上海虹桥");
  add_timed_flight(c, "gz-out", "2025-07-09", "15:00", "上海虹桥", "广州白云");
  add_timed_flight(c, "gz-back", "2025-07-11", "19:00", "广州白云", "上海虹桥");
}

// 杭州 07-14..07-16 by train, back by a ride invoice (320.00) with no itinerary.
void add_back_from_hangzhou_by_ride(util::sqlite::Connection& c) {
  add_train(c, "hz-out", "2025-07-14", "08:00", "上海虹桥站", "杭州东站");
  add_stay_in(c, "hz", "杭州", "2025-07-14", "2025-07-16");
  add_ride_invoice(c, "didi-back", "2025-07-16", "杭州市西湖区文三路1号", "上海市长宁区仙霞路99号", "320.00");
}

// Meals, ride invoices, hotel invoices and day rooms carry no time of day, so
// on a trip's first or last day nothing orders them among its legs: they
// belong to the trip of their day when they name its city or none, and on a
// day two trips share to the trip of the city they name, or without one to
// the trip starting that day; they never open a trip. A ride invoice of one
// ride whose ends read as cities is that ride, so a way back by ride closes
// its trip. Flight days written with their time in 时/分, or as a day and
// month with a clock time, take their day. Home is 上海 (January's 广州
// trip); each version is a database of its own; flights are 1280.00, trains
// 73.00, folios 900.00.
TEST_F(TripDaysTest, DocumentsWithoutATimeBelongToTheTripOfTheirDay) {
  const WholeTrips versions[] = {
      {"the day home from 深圳",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "sz-out", "2025-07-07", "08:00", "上海虹桥", "深圳宝安");
         add_hotel_invoice(c, "sz", "深圳", "2025-07-09", "900.00");
         add_stay_in(c, "sz", "深圳", "2025-07-07", "2025-07-09", true);
         add_timed_flight(c, "sz-back", "2025-07-09", "19:00", "深圳宝安", "上海虹桥");
         add_meal(c, "meal-sz", "2025-07-09", "深圳市大家乐餐饮有限公司", "180.00");
         add_meal(c, "meal-nameless", "2025-07-09", "全聚德(前门店)", "66.00");
         add_ride_invoice(c, "didi-sz", "2025-07-09", "深圳市福田区深南大道6008号", "深圳宝安国际机场T3", "42.00");
         add_hotel_invoice(c, "sz-other", "深圳乙", "2025-07-09", "300.00");
         // At home: that evening and the next day.
         add_meal(c, "meal-home", "2025-07-09", "上海某某餐饮有限公司", "90.00");
         add_meal(c, "meal-home-after", "2025-07-10", "上海某某餐饮有限公司", "80.00");
       },
       {{"7月深圳出差", "2025-07-07", "2025-07-09", "4048.00"}},
       {{"meal-sz", "7月深圳出差"},
        {"meal-nameless", "7月深圳出差"},
        {"didi-sz", "7月深圳出差"},
        {"in-sz-other", "7月深圳出差"},
        {"meal-home", "-"},
        {"meal-home-after", "-"}}},
      {"a day trip to 杭州 with a lunch",
       [](util::sqlite::Connection& c) {
         add_train(c, "hz-out", "2025-07-14", "08:00", "上海虹桥站", "杭州东站");
         add_meal(c, "meal-hz", "2025-07-14", "杭州楼外楼餐饮有限公司", "120.00");
         add_train(c, "hz-back", "2025-07-14", "18:00", "杭州东站", "上海虹桥站");
       },
       {{"7月杭州出差", "2025-07-14", "2025-07-14", "266.00"}},
       {{"meal-hz", "7月杭州出差"}}},
      {"back from 北京 and off to 广州 on one day",
       [](util::sqlite::Connection& c) {
         add_back_to_back(c);
         add_stay_in(c, "gz7", "广州", "2025-07-09", "2025-07-11");
         add_ride_invoice(c, "didi-bj", "2025-07-09", "北京市朝阳区建国路88号", "北京首都国际机场T3", "60.00");
         add_ride_invoice(c, "didi-gz", "2025-07-09", "广州白云国际机场T2", "广州市天河区天河路385号", "70.00");
         add_meal(c, "meal-bj", "2025-07-09", "北京某某餐饮有限公司", "50.00");
         add_meal(c, "meal-nameless", "2025-07-09", "全聚德(前门店)", "30.00");
         add_hotel_invoice(c, "gz-other", "广州乙", "2025-07-09", "200.00");
         add_hotel_invoice(c, "nameless", "", "2025-07-09", "100.00");
         // An invoice of two rides in 广州 that day: linked by its rides' ends.
         add_ride_invoice(c, "didi-gz2", "2025-07-09", "广州白云国际机场T2", "广州市越秀区北京路1号", "88.00");
         ASSERT_TRUE(seed::insert_row(c, "ride_hailing_trips",
                                      {{"trip_id", "ride-didi-gz2-b"},
                                       {"departure", "广州市越秀区北京路1号"},
                                       {"destination", "广州市天河区天河路385号"},
                                       {"trip_start_date", "2025-07-09"}}));
         ASSERT_TRUE(seed::insert_row(c, "trip_invoice_links",
                                      {{"trip_id", "ride-didi-gz2-b"}, {"invoice_id", "inv-didi-gz2"}}));
       },
       {{"7月北京出差", "2025-07-07", "2025-07-09", "3570.00"},
        {"7月广州出差", "2025-07-09", "2025-07-11", "3948.00"}},
       {{"didi-bj", "7月北京出差"},
        {"didi-gz", "7月广州出差"},
        {"meal-bj", "7月北京出差"},
        {"meal-nameless", "7月广州出差"},
        {"in-gz-other", "7月广州出差"},
        {"in-nameless", "7月广州出差"},
        {"didi-gz2", "7月广州出差"}}},
      {"a 广州 day room on the day two trips share",
       [](util::sqlite::Connection& c) {
         add_back_to_back(c);
         add_stay_in(c, "gz-day", "广州", "2025-07-09", "2025-07-09");
       },
       {{"7月北京出差", "2025-07-07", "2025-07-09", "3460.00"},
        {"7月广州出差", "2025-07-09", "2025-07-11", "3460.00"}},
       {{"fo-gz-day", "7月广州出差"}}},
      {"back from 杭州 by a ride invoice, then 南京",
       [](util::sqlite::Connection& c) {
         add_back_from_hangzhou_by_ride(c);
         add_train(c, "nj-out", "2025-07-21", "08:00", "上海虹桥站", "南京南站");
         add_stay_in(c, "nj", "南京", "2025-07-21", "2025-07-22");
         add_train(c, "nj-back", "2025-07-22", "17:00", "南京南站", "上海虹桥站");
       },
       {{"7月杭州出差", "2025-07-14", "2025-07-16", "1293.00"}, {"7月南京出差", "2025-07-21", "2025-07-22", "1046.00"}},
       {{"didi-back", "7月杭州出差"}, {"fo-hz", "7月杭州出差"}}},
      {"back from 杭州 by a ride invoice, nothing after",
       [](util::sqlite::Connection& c) {
         add_back_from_hangzhou_by_ride(c);
       },
       {{"7月杭州出差", "2025-07-14", "2025-07-16", "1293.00"}},
       {{"didi-back", "7月杭州出差"}}},
      {"there and back by ride invoices",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-out", "2025-07-21", "上海市长宁区仙霞路99号", "苏州市姑苏区人民路1号", "450.00");
         add_stay_in(c, "su", "苏州", "2025-07-21", "2025-07-22");
         add_ride_invoice(c, "didi-back", "2025-07-22", "苏州市姑苏区人民路1号", "上海市长宁区仙霞路99号", "430.00");
       },
       {{"7月苏州出差", "2025-07-21", "2025-07-22", "1780.00"}},
       {{"didi-out", "7月苏州出差"}, {"didi-back", "7月苏州出差"}}},
      {"there and back to 张家港 by ride invoices",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-out", "2025-07-21", "上海市长宁区仙霞路99号", "张家港市杨舍镇人民中路1号", "450.00");
         add_hotel_stay(c, "zjg", "张家港", "张家港国贸酒店", "2025-07-21", "2025-07-22", "500.00");
         add_ride_invoice(c, "didi-back", "2025-07-22", "张家港市杨舍镇人民中路1号", "上海市长宁区仙霞路99号", "430.00");
       },
       {{"7月张家港出差", "2025-07-21", "2025-07-22", "1380.00"}},
       {{"didi-out", "7月张家港出差"}, {"fo-zjg", "7月张家港出差"}, {"didi-back", "7月张家港出差"}}},
      {"back from 宁波 by a ride invoice, then 合肥",
       [](util::sqlite::Connection& c) {
         add_priced_train(c, "nb-out", "2025-08-18", "09:00", "上海虹桥站", "宁波站", "110.00");
         add_hotel_stay(c, "nb", "宁波", "宁波南苑饭店", "2025-08-18", "2025-08-20", "760.00");
         add_ride_invoice(c, "didi-back", "2025-08-20", "宁波市鄞州区天童南路1号", "上海市闵行区七莘路100号", "560.00");
         add_priced_train(c, "hf-out", "2025-08-25", "08:00", "上海虹桥站", "合肥南站", "210.00");
         add_hotel_stay(c, "hf", "合肥", "合肥香格里拉大酒店", "2025-08-25", "2025-08-26", "520.00");
         add_priced_train(c, "hf-back", "2025-08-26", "17:00", "合肥南站", "上海虹桥站", "210.00");
       },
       {{"8月宁波出差", "2025-08-18", "2025-08-20", "1430.00"}, {"8月合肥出差", "2025-08-25", "2025-08-26", "940.00"}},
       {{"didi-back", "8月宁波出差"}, {"fo-nb", "8月宁波出差"}, {"hf-out", "8月合肥出差"}}},
      {"a day trip to 常熟 and back by ride invoices, with a lunch",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-out", "2025-08-05", "上海市静安区南京西路1000号", "常熟市虞山街道海虞北路1号", "380.00");
         add_meal(c, "meal-cs", "2025-08-05", "常熟市王四酒家有限公司", "120.00");
         add_ride_invoice(c, "didi-back", "2025-08-05", "常熟市虞山街道海虞北路1号", "上海市静安区南京西路1000号", "360.00");
       },
       {{"8月常熟出差", "2025-08-05", "2025-08-05", "860.00"}},
       {{"didi-out", "8月常熟出差"}, {"meal-cs", "8月常熟出差"}, {"didi-back", "8月常熟出差"}}},
      {"a ride invoice without its ride on the day home",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "xa-out", "2025-11-03", "08:00", "上海虹桥", "西安咸阳");
         add_stay_in(c, "xa", "西安", "2025-11-03", "2025-11-05");
         add_timed_flight(c, "xa-back", "2025-11-05", "19:00", "西安咸阳", "上海虹桥");
         ASSERT_TRUE(seed::add_ticket(c, "didi-bare", "网约车发票"));
         ASSERT_TRUE(seed::insert_row(c, "ride_hailing_invoices", {{"invoice_id", "inv-didi-bare"},
                                                                   {"ticket_record_id", "didi-bare"},
                                                                   {"invoice_date", "2025-11-05"},
                                                                   {"seller_name", "滴滴出行科技有限公司"},
                                                                   {"total_amount", "46.00"}}));
         // One of a day between, without a leg: as before, in no trip.
         ASSERT_TRUE(seed::add_ticket(c, "didi-bare-mid", "网约车发票"));
         ASSERT_TRUE(seed::insert_row(c, "ride_hailing_invoices", {{"invoice_id", "inv-didi-bare-mid"},
                                                                   {"ticket_record_id", "didi-bare-mid"},
                                                                   {"invoice_date", "2025-11-04"},
                                                                   {"total_amount", "28.00"}}));
       },
       {{"11月西安出差", "2025-11-03", "2025-11-05", "3506.00"}},
       {{"didi-bare", "11月西安出差"}, {"didi-bare-mid", "-"}}},
      {"the day home from 重庆",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "cq-out", "2025-09-15", "07:30", "上海虹桥", "重庆江北");
         add_stay_in(c, "cq", "重庆", "2025-09-15", "2025-09-18");
         add_timed_flight(c, "cq-back", "2025-09-18", "20:00", "重庆江北", "上海浦东");
         add_meal(c, "meal-cq", "2025-09-18", "重庆市渝中区小天鹅火锅有限公司", "260.00");
         add_ride_invoice(c, "didi-cq", "2025-09-18", "重庆市渝北区金开大道1号", "重庆江北国际机场T3", "55.00");
         add_hotel_invoice(c, "cq-other", "重庆乙", "2025-09-18", "420.00");
         add_meal(c, "meal-home-after", "2025-09-19", "上海某某餐饮有限公司", "80.00");
       },
       {{"9月重庆出差", "2025-09-15", "2025-09-18", "4195.00"}},
       {{"meal-cq", "9月重庆出差"}, {"didi-cq", "9月重庆出差"}, {"in-cq-other", "9月重庆出差"},
        {"meal-home-after", "-"}}},
      {"back from 成都 and off to 武汉 on one day",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "cd-out", "2025-10-13", "08:00", "上海虹桥", "成都双流");
         add_stay_in(c, "cd", "成都", "2025-10-13", "2025-10-15");
         add_timed_flight(c, "cd-back", "2025-10-15", "10:00", "成都双流", "上海虹桥");
         add_timed_flight(c, "wh-out", "2025-10-15", "16:00", "上海虹桥", "武汉天河");
         add_timed_flight(c, "wh-back", "2025-10-17", "19:00", "武汉天河", "上海虹桥");
         add_ride_invoice(c, "didi-cd", "2025-10-15", "成都市锦江区春熙路1号", "成都双流国际机场T2", "55.00");
         add_ride_invoice(c, "didi-wh", "2025-10-15", "武汉天河国际机场T3", "武汉市江汉区解放大道1号", "65.00");
         add_meal(c, "meal-wh", "2025-10-15", "武汉市老通城餐饮有限公司", "40.00");
         add_meal(c, "meal-cd", "2025-10-15", "成都市龙抄手餐饮有限公司", "30.00");
       },
       {{"10月成都出差", "2025-10-13", "2025-10-15", "3545.00"},
        {"10月武汉出差", "2025-10-15", "2025-10-17", "2665.00"}},
       {{"didi-cd", "10月成都出差"}, {"didi-wh", "10月武汉出差"}, {"meal-wh", "10月武汉出差"},
        {"meal-cd", "10月成都出差"}}},
      {"flight days written with their time",
       [](util::sqlite::Connection& c) {
         add_invoiced_flight(c, "lhw-out", "2025-07-21", "08:00", "PVG", "LHW", "2025-07-26");
         add_invoiced_flight(c, "lhw-back", "2025年07月24日18时00分", nullptr, "LHW", "PVG", "2025-07-26");
         add_invoiced_flight(c, "she-out", "09AUG 10:30", nullptr, "PVG", "SHE", "2025-08-20");
         add_invoiced_flight(c, "she-back", "2025-08-11", "18:00", "SHE", "PVG", "2025-08-20");
       },
       {{"7月兰州出差", "2025-07-21", "2025-07-24", "2560.00"}, {"8月沈阳出差", "2025-08-09", "2025-08-11", "2560.00"}},
       {{"lhw-back", "7月兰州出差"}, {"she-out", "8月沈阳出差"}}},
  };
  expect_whole_trips(versions);
}

// The same rules at homes other than 上海. At home in 广州, rides in 番禺区
// (a district only 广州 has) are rides at home; an airport named after its
// prefecture and a county-level city (泉州晋江) is the prefecture's, unless
// the trip stays in that county-level city and not in the prefecture. At home in 北京, the day home from
// 深圳 with its untimed documents, and a day trip by train with a lunch.
TEST_F(TripDaysTest, TripsFromHomesInBeijingAndGuangzhouFollowTheSameRules) {
  struct Version {
    const char* name;
    void (*archive)(util::sqlite::Connection&);
    Trips expected;
    TripOf trip_of;
  };
  const Version versions[] = {
      {"home 广州",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "广州白云", "上海虹桥", "上海");
         add_one_ride(c, "ride-py-1", "2025-02-10 09:00", "番禺区市桥街道西丽南路1号", "番禺区南村镇万博中心2号");
         add_one_ride(c, "ride-py-2", "2025-02-10 18:00", "番禺区南村镇万博中心2号", "番禺区市桥街道西丽南路1号");
         add_ride_invoice(c, "didi-py", "2025-02-11", "番禺区市桥街道西丽南路1号", "广州市天河区天河路385号", "48.00");
         add_timed_flight(c, "jj-out", "2025-08-04", "08:00", "广州白云", "泉州晋江");
         add_hotel_stay(c, "jj", "晋江", "晋江佰翔世纪酒店", "2025-08-04", "2025-08-06", "600.00");
         add_timed_flight(c, "jj-back", "2025-08-06", "18:00", "泉州晋江", "广州白云");
         add_timed_flight(c, "qz-out", "2025-09-08", "08:00", "广州白云", "泉州晋江");
         add_stay_in(c, "qz", "泉州", "2025-09-08", "2025-09-10");
         add_timed_flight(c, "qz-back", "2025-09-10", "18:00", "泉州晋江", "广州白云");
         // Nights in both: both are places of the trip.
         add_timed_flight(c, "qj-out", "2025-10-13", "08:00", "广州白云", "泉州晋江");
         add_stay_in(c, "qz2", "泉州", "2025-10-13", "2025-10-14");
         add_hotel_stay(c, "jj2", "晋江", "晋江佰翔世纪酒店", "2025-10-14", "2025-10-15", "600.00");
         add_timed_flight(c, "qj-back", "2025-10-15", "18:00", "泉州晋江", "广州白云");
       },
       {{"1月上海出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"8月晋江出差", "2025-08-04", "2025-08-06", "3160.00"},
        {"9月泉州出差", "2025-09-08", "2025-09-10", "3460.00"},
        {"10月泉州、晋江出差", "2025-10-13", "2025-10-15", "4060.00"}},
       {{"ride-py-1", "-"}, {"ride-py-2", "-"}, {"didi-py", "-"}, {"fo-jj", "8月晋江出差"}, {"fo-qz", "9月泉州出差"}}},
      {"home 北京",
       [](util::sqlite::Connection& c) {
         add_january_from(c, "北京首都", "广州白云", "广州");
         add_timed_flight(c, "sz-out", "2025-07-07", "08:00", "北京首都", "深圳宝安");
         add_hotel_invoice(c, "sz", "深圳", "2025-07-09", "900.00");
         add_stay_in(c, "sz", "深圳", "2025-07-07", "2025-07-09", true);
         add_timed_flight(c, "sz-back", "2025-07-09", "19:00", "深圳宝安", "北京首都");
         add_meal(c, "meal-sz", "2025-07-09", "深圳市大家乐餐饮有限公司", "180.00");
         add_ride_invoice(c, "didi-sz", "2025-07-09", "深圳市福田区深南大道6008号", "深圳宝安国际机场T3", "42.00");
         add_hotel_invoice(c, "sz-other", "深圳乙", "2025-07-09", "300.00");
         add_meal(c, "meal-home-after", "2025-07-10", "北京某某餐饮有限公司", "80.00");
         add_train(c, "tj-out", "2025-07-14", "08:00", "北京南站", "天津站");
         add_meal(c, "meal-tj", "2025-07-14", "天津狗不理餐饮有限公司", "120.00");
         add_train(c, "tj-back", "2025-07-14", "18:00", "天津站", "北京南站");
         add_ride_invoice(c, "didi-bj", "2025-07-15", "北京市朝阳区建国路88号", "北京市海淀区中关村大街27号", "35.00");
         add_ride_invoice(c, "didi-sh-out", "2025-08-11", "北京市朝阳区建国路88号", "三河市燕郊镇迎宾路1号", "150.00");
         add_hotel_stay(c, "yj", "三河", "燕郊福朋喜来登酒店", "2025-08-11", "2025-08-12", "450.00");
         add_ride_invoice(c, "didi-sh-back", "2025-08-12", "三河市燕郊镇迎宾路1号", "北京市朝阳区建国路88号", "140.00");
       },
       {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
        {"7月深圳出差", "2025-07-07", "2025-07-09", "3982.00"},
        {"7月天津出差", "2025-07-14", "2025-07-14", "266.00"},
        {"8月三河出差", "2025-08-11", "2025-08-12", "740.00"}},
       {{"meal-sz", "7月深圳出差"},
        {"didi-sz", "7月深圳出差"},
        {"in-sz-other", "7月深圳出差"},
        {"meal-home-after", "-"},
        {"meal-tj", "7月天津出差"},
        {"didi-bj", "-"},
        {"didi-sh-back", "8月三河出差"}}},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const auto [tool_db, command_db] = version_dbs(v.name);
    run_version({tool_db, command_db}, v.archive);
    if (HasFatalFailure()) return;
    for (const auto& db : {tool_db, command_db}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), v.expected);
      expect_trip_of(db, v.trip_of);
      expect_only_known_cities(db);
    }
    EXPECT_EQ(trip_of(command_db), trip_of(tool_db));
  }
}

// Home is 上海. Meals at home in chains named after other cities, on days
// without travel: each is in its branch's city (上海), a branch that names
// no city gives none (never the brand's 兰州), and none makes a trip. In the September trip to 北京
// two such chains' 北京 branches are that trip's and add no city to its name.
TEST_F(TripDaysTest, ChainsNamedAfterAnotherCityAreInTheirBranchsCity) {
  const VersionDbs dbs = version_dbs("chains");
  run_version(dbs, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_meal(c, "meal-lz", "2025-07-10", "兰州牛肉拉面(上海徐汇店)", "38.00");
    add_meal(c, "meal-qjd", "2025-08-12", "北京全聚德烤鸭股份有限公司上海分公司", "680.00");
    add_meal(c, "meal-nj", "2025-07-15", "南京大牌档(上海新天地店)", "120.00");
    add_meal(c, "meal-cq", "2025-07-22", "重庆鸡公煲(上海静安店)", "90.00");
    add_meal(c, "meal-gl", "2025-08-05", "桂林米粉(上海漕河泾店)", "25.00");
    add_meal(c, "meal-gm", "2025-08-19", "兰州牛肉拉面(国贸店)", "36.00");
    add_timed_flight(c, "sep-out", "2025-09-08", "08:00", "上海虹桥", "北京首都");
    add_stay_in(c, "bj", "北京", "2025-09-08", "2025-09-11");
    add_meal(c, "meal-bj-lz", "2025-09-09", "兰州牛肉拉面(北京国贸店)", "42.00");
    add_meal(c, "meal-bj-nj", "2025-09-10", "南京大牌档(北京三里屯店)", "160.00");
    add_timed_flight(c, "sep-back", "2025-09-11", "18:00", "北京首都", "上海虹桥");
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows(dbs.tool, "SELECT source_id, COALESCE(start_city, '') FROM dwd_trip_activity WHERE activity_type = "
                           "'dining' ORDER BY source_id"),
            (std::vector<std::vector<std::string>>{{"inv-meal-bj-lz", "北京"},
                                                   {"inv-meal-bj-nj", "北京"},
                                                   {"inv-meal-cq", "上海"},
                                                   {"inv-meal-gl", "上海"},
                                                   {"inv-meal-gm", ""},
                                                   {"inv-meal-lz", "上海"},
                                                   {"inv-meal-nj", "上海"},
                                                   {"inv-meal-qjd", "上海"}}));
  for (const auto& db : {dbs.tool, dbs.command}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                {"9月北京出差", "2025-09-08", "2025-09-11", "3662.00"}}));
    expect_trip_of(db, {{"meal-lz", "-"},
                        {"meal-qjd", "-"},
                        {"meal-nj", "-"},
                        {"meal-cq", "-"},
                        {"meal-gl", "-"},
                        {"meal-gm", "-"},
                        {"meal-bj-lz", "9月北京出差"},
                        {"meal-bj-nj", "9月北京出差"}});
  }
  EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
}

// A seller that writes its city with 市 is in that city for every city:
// the 汕头 lunch on the day the 汕头 trip ends and the 英德 trip starts is
// the 汕头 trip's.
TEST_F(TripDaysTest, ASellersCityWrittenWithShiPlacesItsMealOnASharedDay) {
  const VersionDbs dbs = version_dbs("shantou");
  run_version(dbs, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_priced_train(c, "st-out", "2025-07-01", "08:00", "上海虹桥站", "汕头站", "500.00");
    add_stay_in(c, "st", "汕头", "2025-07-01", "2025-07-03");
    add_meal(c, "meal-st", "2025-07-03", "汕头市龙湖区某某餐饮有限公司", "150.00");
    add_priced_train(c, "st-back", "2025-07-03", "09:00", "汕头站", "上海虹桥站", "500.00");
    add_priced_train(c, "yd-out", "2025-07-03", "15:00", "上海虹桥站", "英德西站", "400.00");
    add_stay_in(c, "yd", "英德", "2025-07-03", "2025-07-05");
    add_priced_train(c, "yd-back", "2025-07-05", "18:00", "英德西站", "上海虹桥站", "400.00");
  });
  if (HasFatalFailure()) return;
  EXPECT_EQ(rows(dbs.tool, "SELECT start_city FROM dwd_trip_activity WHERE source_id = 'inv-meal-st'"),
            (std::vector<std::vector<std::string>>{{"汕头"}}));
  for (const auto& db : {dbs.tool, dbs.command}) {
    SCOPED_TRACE(db.string());
    EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                {"7月汕头出差", "2025-07-01", "2025-07-03", "2050.00"},
                                {"7月英德出差", "2025-07-03", "2025-07-05", "1700.00"}}));
    expect_trip_of(db, {{"meal-st", "7月汕头出差"}});
  }
}

// Flights whose day is written in other forms: a Chinese day and month with
// its time, placed in the year of the invoice; a full date with its day of the
// week; an English month first. Each keeps its day, so the 兰州 and the 沈阳
// trips stay apart.
TEST_F(TripDaysTest, FlightDaysInOtherWrittenFormsKeepTheirTripsApart) {
  const char* back_days[] = {"07月24日 18:00", "7月24日", "2025-07-24 周四 18:00", "Jul 24, 2025"};
  for (const char* back : back_days) {
    SCOPED_TRACE(back);
    const VersionDbs dbs = version_dbs(fmt::format("form-{}", std::hash<std::string>{}(back)));
    run_version(dbs, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_invoiced_flight(c, "lz-out", "2025-07-21", "08:00", "PVG", "LHW", "2025-07-21", "1100.00");
      add_invoiced_flight(c, "lz-back", back, nullptr, "LHW", "PVG", "2025-07-26", "1100.00");
      add_invoiced_flight(c, "sy-out", "2025年8月9日 星期六 10:30", nullptr, "PVG", "SHE", "2025-08-20", "980.00");
      add_invoiced_flight(c, "sy-back", "2025-08-11", "18:00", "SHE", "PVG", "2025-08-11", "980.00");
    });
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                  {"7月兰州出差", "2025-07-21", "2025-07-24", "2200.00"},
                                  {"8月沈阳出差", "2025-08-09", "2025-08-11", "1960.00"}}));
    }
  }
}

// An airport named after the county-level city it lies in is that city by
// its code, so a trip that flies there and stays there has that one name; a
// prefecture's airport lying in the county-level city the trip stays in
// gives way to it.
TEST_F(TripDaysTest, AnAirportsCodeAndTheStayNameOneCity) {
  struct Case {
    const char *code, *stay, *name;
  };
  const Case cases[] = {
      {"TCZ", "腾冲", "7月腾冲出差"},
      {"DNH", "敦煌", "7月敦煌出差"},
      {"YNJ", "延吉", "7月延吉出差"},
      {"JHG", "景洪", "7月景洪出差"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    const VersionDbs dbs = version_dbs(k.code);
    run_version(dbs, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      add_invoiced_flight(c, "out", "2025-07-07", "08:00", "PVG", k.code, "2025-07-07");
      add_stay_in(c, "stay", k.stay, "2025-07-07", "2025-07-09");
      add_invoiced_flight(c, "back", "2025-07-09", "18:00", k.code, "PVG", "2025-07-09");
    });
    if (HasFatalFailure()) return;
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), (Trips{{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                                  {k.name, "2025-07-07", "2025-07-09", "3460.00"}}));
      expect_only_known_cities(db);
    }
  }
}

// Whole trips read from where the traveller is through each day, each by its
// hand sum, through the tool and the command on a database of its own (home
// 上海 by January's 广州 trip; flights 1280.00, folios 900.00 unless given;
// itineraries carry no money). A ride to another city's station or airport on
// the last day, or from home to one on the first, belongs to the trip; a day
// trip out by ride and back by train closes; a lone ride out with no way
// back is a day of its own and swallows no weeks of rides at home; meals in
// the city one sleeps in belong to the trip; an itinerary and the untied
// invoice of the same ride are one ride; a trip by car ends on the check-out
// day; a trip with no way back ends at the next ride at home or the next
// journey out, and the next trip stays its own.
TEST_F(TripDaysTest, WholeTripsFollowWhereTheTravellerIsDayByDay) {
  const WholeTrips versions[] = {
      {"a ride to the airport of another city on the last day",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "gz-out", "2025-07-07", "08:00", "上海虹桥", "广州白云");
         add_stay_in(c, "fs", "佛山", "2025-07-07", "2025-07-09");
         add_timed_flight(c, "gz-back", "2025-07-09", "19:00", "广州白云", "上海虹桥");
         add_ride_invoice(c, "didi-fs", "2025-07-09", "佛山市顺德区大良街道1号", "广州白云国际机场T2", "190.00");
       },
       {{"7月广州、佛山出差", "2025-07-07", "2025-07-09", "3650.00"}},
       {{"didi-fs", "7月广州、佛山出差"}, {"fo-fs", "7月广州、佛山出差"}}},
      {"a ride from 天津 to 北京首都 on the last day",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "bj-out", "2025-07-07", "08:00", "上海虹桥", "北京首都");
         add_stay_in(c, "tj", "天津", "2025-07-07", "2025-07-09");
         add_timed_flight(c, "bj-back", "2025-07-09", "19:00", "北京首都", "上海虹桥");
         add_ride_invoice(c, "didi-tj", "2025-07-09", "天津市和平区南京路1号", "北京首都国际机场T3", "450.00");
       },
       {{"7月北京、天津出差", "2025-07-07", "2025-07-09", "3910.00"}},
       {{"didi-tj", "7月北京、天津出差"}}},
      {"a ride from 佛山 to 广州南站 by train",
       [](util::sqlite::Connection& c) {
         add_priced_train(c, "gz-out", "2025-07-07", "08:00", "上海虹桥站", "广州南站", "790.00");
         add_stay_in(c, "fs", "佛山", "2025-07-07", "2025-07-09");
         add_priced_train(c, "gz-back", "2025-07-09", "15:00", "广州南站", "上海虹桥站", "790.00");
         add_ride_invoice(c, "didi-fs", "2025-07-09", "佛山市禅城区祖庙路1号", "广州南站", "75.00");
       },
       {{"7月广州、佛山出差", "2025-07-07", "2025-07-09", "2555.00"}},
       {{"didi-fs", "7月广州、佛山出差"}}},
      {"a ride from home to another city's airport on the first day",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-xs", "2025-07-14", "上海市长宁区仙霞路99号", "杭州萧山国际机场T3", "510.00");
         add_timed_flight(c, "cd-out", "2025-07-14", "10:00", "杭州萧山", "成都双流");
         add_stay_in(c, "cd", "成都", "2025-07-14", "2025-07-16");
         add_timed_flight(c, "cd-back", "2025-07-16", "18:00", "成都双流", "上海浦东");
       },
       // 杭州 is where the leg leaves from and the ride goes to: no city of the name.
       {{"7月成都出差", "2025-07-14", "2025-07-16", "3970.00"}},
       {{"didi-xs", "7月成都出差"}, {"cd-out", "7月成都出差"}}},
      {"a day trip out by ride and back by train, then 深圳",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-ks", "2025-07-21", kHome, "昆山市前进中路199号", "210.00");
         add_priced_train(c, "ks-back", "2025-07-21", "18:00", "昆山南站", "上海虹桥站", "25.00");
         add_timed_flight(c, "sz-out", "2025-11-03", "08:00", "上海虹桥", "深圳宝安");
         add_stay_in(c, "sz", "深圳", "2025-11-03", "2025-11-05");
         add_timed_flight(c, "sz-back", "2025-11-05", "19:00", "深圳宝安", "上海虹桥");
       },
       {{"7月昆山出差", "2025-07-21", "2025-07-21", "235.00"},
        {"11月深圳出差", "2025-11-03", "2025-11-05", "3460.00"}},
       {{"didi-ks", "7月昆山出差"}, {"ks-back", "7月昆山出差"}, {"fo-sz", "11月深圳出差"}}},
      {"a day trip to 苏州 by two ride invoices, the way back archived first",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-back", "2025-07-21", "苏州市姑苏区人民路1号", "上海市长宁区仙霞路99号", "330.00");
         add_meal(c, "meal-sz", "2025-07-21", "苏州得月楼餐饮有限公司", "160.00");
         add_ride_invoice(c, "didi-out", "2025-07-21", "上海市长宁区仙霞路99号", "苏州市姑苏区人民路1号", "320.00");
         add_priced_train(c, "nj-out", "2025-07-28", "08:00", "上海虹桥站", "南京南站", "140.00");
         add_stay_in(c, "nj", "南京", "2025-07-28", "2025-07-29");
         add_priced_train(c, "nj-back", "2025-07-29", "17:00", "南京南站", "上海虹桥站", "140.00");
       },
       {{"7月苏州出差", "2025-07-21", "2025-07-21", "810.00"},
        {"7月南京出差", "2025-07-28", "2025-07-29", "1180.00"}},
       {{"didi-back", "7月苏州出差"}, {"didi-out", "7月苏州出差"}, {"meal-sz", "7月苏州出差"}}},
      {"out by ride invoice, a ride and a night in 昆山, back by train",
       [](util::sqlite::Connection& c) {
         add_ride_invoice(c, "didi-ks", "2025-07-21", kHome, "昆山市前进中路199号", "210.00");
         add_one_ride(c, "ride-ks", "2025-07-21 14:00", "昆山市前进中路199号", "昆山市花桥镇绿地大道1号");
         add_hotel_stay(c, "ks", "昆山", "昆山花桥酒店", "2025-07-21", "2025-07-22", "420.00");
         add_priced_train(c, "ks-back", "2025-07-22", "10:00", "昆山南站", "上海虹桥站", "25.00");
       },
       {{"7月昆山出差", "2025-07-21", "2025-07-22", "655.00"}},
       {{"didi-ks", "7月昆山出差"}, {"ride-ks", "7月昆山出差"}, {"fo-ks", "7月昆山出差"}}},
      {"a lone ride to 苏州 among weeks of rides at home",
       [](util::sqlite::Connection& c) {
         for (const char* day : {"2025-02-10", "2025-02-11", "2025-02-12", "2025-02-17", "2025-03-03", "2025-03-17",
                                 "2025-04-14", "2025-04-23"}) {
           const std::string d(day);
           add_one_ride(c, "am-" + d, (d + " 08:30").c_str(), kHome, "上海市浦东新区世纪大道100号");
           add_one_ride(c, "pm-" + d, (d + " 18:30").c_str(), "上海市浦东新区世纪大道100号", kHome);
         }
         add_ride_invoice(c, "didi-sz", "2025-02-10", "上海市闵行区莘庄地铁站", "苏州市工业园区星湖街328号", "260.00");
         add_timed_flight(c, "bj-out", "2025-03-10", "08:30", "上海虹桥", "北京首都");
         add_stay_in(c, "bj", "北京", "2025-03-10", "2025-03-12");
         add_one_ride(c, "ride-bj-1", "2025-03-11 10:00", "北京市东城区王府井大街1号", "北京市海淀区中关村大街27号");
         add_one_ride(c, "ride-bj-2", "2025-03-11 18:00", "北京市海淀区中关村大街27号", "北京市东城区王府井大街1号");
         add_timed_flight(c, "bj-back", "2025-03-12", "17:00", "北京首都", "上海虹桥");
         add_timed_flight(c, "gz-out", "2025-04-20", "08:30", "上海虹桥", "广州白云");
         add_stay_in(c, "gz4", "广州", "2025-04-20", "2025-04-22");
         add_timed_flight(c, "gz-back", "2025-04-22", "17:00", "广州白云", "上海虹桥");
       },
       {{"2月苏州出差", "2025-02-10", "2025-02-10", "260.00"},
        {"3月北京出差", "2025-03-10", "2025-03-12", "3460.00"},
        {"4月广州出差", "2025-04-20", "2025-04-22", "3460.00"}},
       {{"didi-sz", "2月苏州出差"}, {"am-2025-02-10", "-"}, {"pm-2025-02-10", "-"}, {"am-2025-02-11", "-"},
        {"am-2025-03-03", "-"}, {"ride-bj-2", "3月北京出差"}, {"pm-2025-04-14", "-"}}},
      {"meals in the city one sleeps in, which no leg names",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "gz-out", "2025-08-04", "08:00", "上海虹桥", "广州白云");
         add_hotel_invoice(c, "fs", "佛山", "2025-08-06", "900.00");
         add_stay_in(c, "fs", "佛山", "2025-08-04", "2025-08-06", true);
         add_timed_flight(c, "gz-back", "2025-08-06", "19:00", "广州白云", "上海虹桥");
         add_meal(c, "meal-fs-1", "2025-08-04", "佛山某某餐饮有限公司", "120.00");
         add_meal(c, "meal-fs-2", "2025-08-05", "佛山某某餐饮有限公司", "100.00");
         add_meal(c, "meal-fs-3", "2025-08-06", "佛山某某餐饮有限公司", "80.00");
         add_meal(c, "meal-gz", "2025-08-06", "广州某某餐饮有限公司", "70.00");
       },
       {{"8月广州、佛山出差", "2025-08-04", "2025-08-06", "3830.00"}},
       {{"meal-fs-1", "8月广州、佛山出差"}, {"meal-fs-3", "8月广州、佛山出差"}, {"meal-gz", "8月广州、佛山出差"},
        {"in-fs", "8月广州、佛山出差"}}},
      {"an itinerary and an untied invoice of each ride to 张家港",
       [](util::sqlite::Connection& c) {
         add_one_ride(c, "iti-out", "2025-07-21 08:00", "上海市长宁区仙霞路99号", "张家港市杨舍镇人民中路1号");
         add_ride_invoice(c, "didi-out", "2025-07-21", "上海市长宁区仙霞路99号", "张家港市杨舍镇人民中路1号", "450.00");
         add_hotel_stay(c, "zjg", "张家港", "张家港国贸酒店", "2025-07-21", "2025-07-22", "500.00");
         add_one_ride(c, "iti-back", "2025-07-22 17:00", "张家港市杨舍镇人民中路1号", "上海市长宁区仙霞路99号");
         add_ride_invoice(c, "didi-back", "2025-07-22", "张家港市杨舍镇人民中路1号", "上海市长宁区仙霞路99号", "430.00");
       },
       {{"7月张家港出差", "2025-07-21", "2025-07-22", "1380.00"}},
       {{"iti-out", "7月张家港出差"}, {"didi-out", "7月张家港出差"}, {"didi-back", "7月张家港出差"},
        {"iti-back", "7月张家港出差"}}},
      {"a stay and meals in 昆山 by car",
       [](util::sqlite::Connection& c) {
         add_hotel_stay(c, "ks", "昆山", "昆山花桥酒店", "2025-08-04", "2025-08-06", "600.00");
         add_meal(c, "meal-ks-1", "2025-08-04", "昆山市奥灶馆餐饮有限公司", "90.00");
         add_meal(c, "meal-ks-2", "2025-08-05", "昆山市奥灶馆餐饮有限公司", "110.00");
       },
       {{"8月昆山出差", "2025-08-04", "2025-08-06", "800.00"}},
       {{"meal-ks-2", "8月昆山出差"}}},
      {"one way to 成都, then rides at home and a trip to 北京",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "cd-out", "2025-10-06", "09:00", "上海浦东", "成都双流");
         add_stay_in(c, "cd", "成都", "2025-10-06", "2025-10-08");
         add_one_ride(c, "ride-home-1", "2025-10-09 08:30", kHome, "上海市浦东新区世纪大道100号");
         add_one_ride(c, "ride-home-2", "2025-10-10 08:30", kHome, "上海市浦东新区世纪大道100号");
         // Billed in 成都 on a day with a ride at home: a day away, the trip's last.
         add_meal(c, "meal-cd-late", "2025-10-09", "成都某某餐饮有限公司", "66.00");
         add_timed_flight(c, "bj-out", "2025-10-20", "08:00", "上海虹桥", "北京首都");
         add_stay_in(c, "bj", "北京", "2025-10-20", "2025-10-22");
         add_timed_flight(c, "bj-back", "2025-10-22", "19:00", "北京首都", "上海虹桥");
       },
       {{"10月成都出差", "2025-10-06", "2025-10-09", "2246.00"},
        {"10月北京出差", "2025-10-20", "2025-10-22", "3460.00"}},
       {{"ride-home-1", "-"}, {"ride-home-2", "-"}, {"meal-cd-late", "10月成都出差"}, {"fo-cd", "10月成都出差"}}},
      {"a stay booked a night past the flight home",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "bj-out", "2025-07-07", "08:00", "上海虹桥", "北京首都");
         add_stay_in(c, "bj", "北京", "2025-07-07", "2025-07-10");
         add_timed_flight(c, "bj-back", "2025-07-09", "19:00", "北京首都", "上海虹桥");
       },
       {{"7月北京出差", "2025-07-07", "2025-07-09", "3460.00"}},
       {{"fo-bj", "7月北京出差"}}},
      {"one way to 成都, then a flight out of 上海 a week later",
       [](util::sqlite::Connection& c) {
         add_timed_flight(c, "cd-out", "2025-10-06", "09:00", "上海浦东", "成都双流");
         add_stay_in(c, "cd", "成都", "2025-10-06", "2025-10-08");
         add_timed_flight(c, "bj-out", "2025-10-13", "08:00", "上海虹桥", "北京首都");
         add_stay_in(c, "bj", "北京", "2025-10-13", "2025-10-15");
         add_timed_flight(c, "bj-back", "2025-10-15", "19:00", "北京首都", "上海虹桥");
       },
       {{"10月成都出差", "2025-10-06", "2025-10-08", "2180.00"},
        {"10月北京出差", "2025-10-13", "2025-10-15", "3460.00"}},
       {{"fo-cd", "10月成都出差"}, {"bj-out", "10月北京出差"}}},
  };
  expect_whole_trips(versions);
}

}  // namespace
}  // namespace kvr::rebuild::test
