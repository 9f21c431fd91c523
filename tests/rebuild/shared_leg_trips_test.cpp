// Tickets of one train or flight: a colleague's or a family member's ticket
// bought beside the traveller's, or one ticket stored twice. They are one leg
// of one trip, with every ticket a member and each counted once; its stay is
// counted once and its hotel invoice is in it. Tickets of another train, or
// with no number read, stay legs of their own. Home is 上海.
#include "rebuild/trip_days_fixture.h"

namespace kvr::rebuild::test {
namespace {

// A train ticket as the train path writes it, with its number (nullptr:
// unread), departure and arrival, marked 正常; a flight ticket likewise.
void add_numbered_train(util::sqlite::Connection& c, const std::string& id, const char* number, const char* date,
                        const char* departs, const char* arrives, const char* from, const char* to,
                        const char* amount) {
  add_priced_train(c, id, date, departs, from, to, amount, "正常", number, arrives);
}
void add_numbered_flight(util::sqlite::Connection& c, const std::string& id, const char* number, const char* date,
                         const char* departs, const char* arrives, const char* from, const char* to,
                         const char* amount) {
  add_invoiced_flight(c, id, date, departs, from, to, nullptr, amount, number, arrives);
}

// A stay with its folio and the hotel invoice it lists, both of `amount`.
void add_invoiced_stay(util::sqlite::Connection& c, const std::string& id, const char* city, const char* in,
                       const char* out, const char* amount) {
  add_hotel_invoice(c, id, city, out, amount);
  add_hotel_stay(c, id, city, std::string(city) + "某酒店", in, out, amount, true);
}

TEST_F(TripDaysTest, TicketsOfOneTrainOrFlightAreOneLegOfOneTrip) {
  const WholeTrips versions[] = {
      {"one passenger",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-a", "G7501", "2025-09-08", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
         add_invoiced_stay(c, "hz", "杭州", "2025-09-08", "2025-09-10", "600.00");
         add_numbered_train(c, "back-a", "G7512", "2025-09-10", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
       },
       {{"9月杭州出差", "2025-09-08", "2025-09-10", "746.00"}},
       {{"out-a", "9月杭州出差"}, {"fo-hz", "9月杭州出差"}, {"in-hz", "9月杭州出差"}, {"back-a", "9月杭州出差"}}},
      {"two passengers by train",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-a", "G7501", "2025-09-08", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
         add_numbered_train(c, "out-b", "G7501", "2025-09-08", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
         add_invoiced_stay(c, "hz", "杭州", "2025-09-08", "2025-09-10", "600.00");
         add_numbered_train(c, "back-a", "G7512", "2025-09-10", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
         add_numbered_train(c, "back-b", "G7512", "2025-09-10", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
       },
       {{"9月杭州出差", "2025-09-08", "2025-09-10", "892.00"}},
       {{"out-a", "9月杭州出差"}, {"out-b", "9月杭州出差"}, {"fo-hz", "9月杭州出差"}, {"in-hz", "9月杭州出差"},
        {"back-a", "9月杭州出差"}, {"back-b", "9月杭州出差"}}},
      {"a colleague on the way out only",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-a", "G7011", "2025-10-13", "07:30", "09:05", "上海虹桥", "南京南", "144.50");
         add_numbered_train(c, "out-b", "g7011", "2025-10-13", "07:30", "09:05", "上海虹桥", "南京南", "144.50");
         add_invoiced_stay(c, "nj", "南京", "2025-10-13", "2025-10-15", "760.00");
         add_numbered_train(c, "back-a", "G7056", "2025-10-15", "17:20", "18:55", "南京南", "上海虹桥", "144.50");
       },
       {{"10月南京出差", "2025-10-13", "2025-10-15", "1193.50"}},
       {{"out-a", "10月南京出差"}, {"out-b", "10月南京出差"}, {"in-nj", "10月南京出差"}, {"back-a", "10月南京出差"}}},
      {"two passengers by air",
       [](util::sqlite::Connection& c) {
         add_numbered_flight(c, "out-a", "MU5101", "2025-12-01", "08:00", "10:15", "上海虹桥", "北京首都", "1240.00");
         add_numbered_flight(c, "out-b", "MU5101", "2025-12-01", "08:00", "10:15", "上海虹桥", "北京首都", "1240.00");
         add_invoiced_stay(c, "bj", "北京", "2025-12-01", "2025-12-04", "1100.00");
         add_numbered_flight(c, "back-a", "MU5112", "2025-12-04", "16:00", "18:10", "北京首都", "上海虹桥", "1240.00");
         add_numbered_flight(c, "back-b", "MU5112", "2025-12-04", "16:00", "18:10", "北京首都", "上海虹桥", "1240.00");
       },
       {{"12月北京出差", "2025-12-01", "2025-12-04", "6060.00"}},
       {{"out-b", "12月北京出差"}, {"in-bj", "12月北京出差"}, {"back-b", "12月北京出差"}}},
      {"a couple out by air and back by train",
       [](util::sqlite::Connection& c) {
         add_numbered_flight(c, "out-a", "MU5103", "2025-06-16", "09:00", "11:20", "上海虹桥", "北京首都", "980.00");
         add_numbered_flight(c, "out-b", "MU5103", "2025-06-16", "09:00", "11:20", "上海虹桥", "北京首都", "980.00");
         add_invoiced_stay(c, "bj", "北京", "2025-06-16", "2025-06-19", "1200.00");
         add_numbered_train(c, "back-a", "G2", "2025-06-19", "14:00", "18:28", "北京南", "上海虹桥", "662.00");
         add_numbered_train(c, "back-b", "G2", "2025-06-19", "14:00", "18:28", "北京南", "上海虹桥", "662.00");
       },
       {{"6月北京出差", "2025-06-16", "2025-06-19", "4484.00"}},
       {{"out-a", "6月北京出差"}, {"out-b", "6月北京出差"}, {"back-a", "6月北京出差"}, {"back-b", "6月北京出差"}}},
      {"two passengers on a sleeper arriving after midnight",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-a", "D314", "2025-11-03", "21:40", "07:30", "上海虹桥", "北京南", "623.00");
         add_numbered_train(c, "out-b", "D314", "2025-11-03", "21:40", "07:30", "上海虹桥", "北京南", "623.00");
         add_invoiced_stay(c, "bj", "北京", "2025-11-04", "2025-11-06", "980.00");
         add_numbered_train(c, "back-a", "G13", "2025-11-06", "14:00", "18:30", "北京南", "上海虹桥", "553.00");
         add_numbered_train(c, "back-b", "G13", "2025-11-06", "14:00", "18:30", "北京南", "上海虹桥", "553.00");
       },
       {{"11月北京出差", "2025-11-03", "2025-11-06", "3332.00"}},
       {{"out-a", "11月北京出差"}, {"out-b", "11月北京出差"}, {"in-bj", "11月北京出差"}, {"back-b", "11月北京出差"}}},
      // Joining the two documents of one ticket is the duplicate check's:
      // here each is a member and counts as every total counts it.
      {"one ticket stored as two documents",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-a", "G7301", "2025-04-21", "07:45", "08:47", "上海虹桥", "杭州东", "73.00");
         add_numbered_train(c, "out-copy", "G7301", "2025-04-21", "07:45", "08:47", "上海虹桥", "杭州东", "73.00");
         add_invoiced_stay(c, "hz", "杭州", "2025-04-21", "2025-04-22", "450.00");
         add_numbered_train(c, "back-a", "G7318", "2025-04-22", "19:10", "20:12", "杭州东", "上海虹桥", "73.00");
       },
       {{"4月杭州出差", "2025-04-21", "2025-04-22", "669.00"}},
       {{"out-a", "4月杭州出差"}, {"out-copy", "4月杭州出差"}, {"in-hz", "4月杭州出差"}, {"back-a", "4月杭州出差"}}},
      // The colleague boards at 苏州 and gets off there on the way back: the
      // trip goes to 南京 alone.
      {"a colleague boarding at a station on the way",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "out-b", "G7015", "2025-07-07", "08:27", "09:25", "苏州", "南京南", "99.50");
         add_numbered_train(c, "out-a", "G7015", "2025-07-07", "08:00", "09:25", "上海虹桥", "南京南", "144.50");
         add_invoiced_stay(c, "nj", "南京", "2025-07-07", "2025-07-09", "700.00");
         add_numbered_train(c, "back-b", "G7040", "2025-07-09", "17:00", "18:02", "南京南", "苏州", "99.50");
         add_numbered_train(c, "back-a", "G7040", "2025-07-09", "17:00", "18:40", "南京南", "上海虹桥", "144.50");
       },
       {{"7月南京出差", "2025-07-07", "2025-07-09", "1188.00"}},
       {{"out-a", "7月南京出差"}, {"out-b", "7月南京出差"}, {"in-nj", "7月南京出差"}, {"back-a", "7月南京出差"},
        {"back-b", "7月南京出差"}}},
  };
  expect_whole_trips(versions);
}

// The neighbours that must stay apart: trains of other numbers on one day,
// trains whose numbers are not read, a colleague on another train.
TEST_F(TripDaysTest, TicketsOfOtherTrainsStayLegsOfTheirOwn) {
  const WholeTrips versions[] = {
      {"the same route out and back twice in one day",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "am-out", "G7010", "2025-08-05", "08:00", "08:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "am-back", "G7021", "2025-08-05", "11:00", "11:25", "苏州", "上海虹桥", "39.50");
         add_numbered_train(c, "pm-out", "G7030", "2025-08-05", "14:00", "14:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "pm-back", "G7041", "2025-08-05", "18:00", "18:25", "苏州", "上海虹桥", "39.50");
       },
       {{"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}, {"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}},
       {{"am-out", "8月苏州出差"}, {"pm-back", "8月苏州出差"}}},
      {"the same twice with no number read",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "am-out", nullptr, "2025-08-05", "08:00", "08:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "am-back", nullptr, "2025-08-05", "11:00", "11:25", "苏州", "上海虹桥", "39.50");
         add_numbered_train(c, "pm-out", nullptr, "2025-08-05", "14:00", "14:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "pm-back", nullptr, "2025-08-05", "18:00", "18:25", "苏州", "上海虹桥", "39.50");
       },
       {{"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}, {"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}},
       {{"am-out", "8月苏州出差"}, {"pm-back", "8月苏州出差"}}},
      // One number, one day, other times: two trains (a number read wrong).
      {"one number at two times",
       [](util::sqlite::Connection& c) {
         add_numbered_train(c, "am-out", "G7010", "2025-08-05", "08:00", "08:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "am-back", "G7021", "2025-08-05", "11:00", "11:25", "苏州", "上海虹桥", "39.50");
         add_numbered_train(c, "pm-out", "G7010", "2025-08-05", "14:00", "14:25", "上海虹桥", "苏州", "39.50");
         add_numbered_train(c, "pm-back", "G7041", "2025-08-05", "18:00", "18:25", "苏州", "上海虹桥", "39.50");
       },
       {{"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}, {"8月苏州出差", "2025-08-05", "2025-08-05", "79.00"}},
       {{"am-out", "8月苏州出差"}, {"pm-back", "8月苏州出差"}}},
  };
  expect_whole_trips(versions);
}

// A colleague who goes home on another train mid-stay parts the trip as
// before, but the stay is counted once, in the trip of its check-in night.
TEST_F(TripDaysTest, AStayTwoTripsReachIsCountedInTheTripOfItsCheckIn) {
  const VersionDbs dbs = version_dbs("early return");
  run_version(dbs, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_numbered_train(c, "out-a", "G7501", "2025-05-12", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
    add_numbered_train(c, "out-b", "G7501", "2025-05-12", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
    add_invoiced_stay(c, "hz", "杭州", "2025-05-12", "2025-05-15", "900.00");
    add_numbered_train(c, "back-b", "G7588", "2025-05-13", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
    add_numbered_train(c, "back-a", "G7512", "2025-05-15", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
  });
  if (HasFatalFailure()) return;
  for (const auto& db : {dbs.tool, dbs.command}) {
    SCOPED_TRACE(db.string());
    // Every ticket's money once over the trips: 4 × 73.00 + 900.00.
    EXPECT_EQ(scalar(db, "SELECT printf('%.2f', SUM(total_amount)) FROM trip_clusters WHERE deleted_at IS NULL AND "
                         "start_date >= '2025-05-01'"),
              "1192.00");
    expect_trip_of(db, {{"out-a", "5月杭州出差"}, {"out-b", "5月杭州出差"}, {"back-a", "5月杭州出差"}});
    EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT ct.cluster_id) FROM cluster_tickets ct JOIN trip_clusters tc ON "
                         "tc.cluster_id = ct.cluster_id AND tc.deleted_at IS NULL WHERE ct.ticket_record_id IN "
                         "('fo-hz', 'in-hz', 'out-a')"),
              "1");
  }
  EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  EXPECT_EQ(trips(dbs.command), trips(dbs.tool));
}

// The answer's count of tickets no trip holds counts tickets, not
// memberships: a ride at home is out, the two tickets of one train and the
// stay's invoice are in.
TEST_F(TripDaysTest, TheUnclusteredCountIsOfTicketsNoTripHolds) {
  const fs::path db = dir_ / "count" / "kvr.db";
  fs::create_directories(db.parent_path());
  seed_archive(db, [](util::sqlite::Connection& c) {
    add_january(c, false);
    add_numbered_train(c, "out-a", "G7501", "2025-09-08", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
    add_numbered_train(c, "out-b", "G7501", "2025-09-08", "08:00", "09:00", "上海虹桥", "杭州东", "73.00");
    add_invoiced_stay(c, "hz", "杭州", "2025-09-08", "2025-09-10", "600.00");
    add_numbered_train(c, "back-a", "G7512", "2025-09-10", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
    add_numbered_train(c, "back-b", "G7512", "2025-09-10", "18:00", "19:00", "杭州东", "上海虹桥", "73.00");
    add_one_ride(c, "ride-commute", "2025-09-15 09:00", kHome, "上海市浦东新区世纪大道100号");
  });
  if (HasFatalFailure()) return;
  ai::trip_cluster::ClusteringSummary r;
  run_command(db, &r);
  if (HasFatalFailure()) return;
  EXPECT_EQ(r.total_clusters, 2u);
  EXPECT_EQ(r.tickets_unclustered, 1u);
  EXPECT_EQ(trip_of(db)["ride-commute"], "-");
  EXPECT_EQ(trip_of(db)["in-hz"], "9月杭州出差");
}

}  // namespace
}  // namespace kvr::rebuild::test
