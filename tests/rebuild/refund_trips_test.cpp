// A train's refund flag as the tool and the page's re-cluster command read
// it: every refund the program writes keeps the ticket out of the trips, so a
// refunded train beside its rebooking of the same day is one trip with its
// hotel; a change of ticket, 正常 or 非退票 is a train like any other.
#include "rebuild/trip_days_fixture.h"

namespace kvr::rebuild::test {
namespace {

TEST_F(TripDaysTest, EveryRefundTheProgramWritesKeepsItsTrainOutOfTheTrips) {
  struct Word {
    const char* flag;
    bool refunded;
  };
  const Word words[] = {{"已退票", true}, {"全额退票", true}, {"退票", true},     {"差额退票", true},
                        {"正常", false},  {"非退票", false},  {"改签", false},     {"改签票", false},
                        {"始发改签", false}, {nullptr, false}};
  for (const Word& w : words) {
    const std::string name = w.flag ? w.flag : "none";
    SCOPED_TRACE(name);
    const VersionDbs dbs = version_dbs(name);
    run_version(dbs, [&](util::sqlite::Connection& c) {
      add_january(c, false);
      // The first train of the day; a refunded one is rebooked two hours later.
      add_priced_train(c, "out-first", "2025-05-06", "08:00", "上海虹桥站", "南京南站", "226.00", w.flag);
      if (w.refunded)
        add_priced_train(c, "out-rebooked", "2025-05-06", "10:00", "上海虹桥站", "南京南站", "226.00", "正常");
      add_hotel_stay(c, "nj", "南京", "南京金陵饭店", "2025-05-06", "2025-05-08", "900.00");
      add_priced_train(c, "back", "2025-05-08", "17:00", "南京南站", "上海虹桥站", "226.00", "正常");
    });
    if (HasFatalFailure()) return;
    const Trips expected = {{"1月广州出差", "2025-01-06", "2025-01-08", "3460.00"},
                            {"5月南京出差", "2025-05-06", "2025-05-08", "1352.00"}};
    for (const auto& db : {dbs.tool, dbs.command}) {
      SCOPED_TRACE(db.string());
      EXPECT_EQ(trips(db), expected);
      TripOf of = {{"out-first", w.refunded ? "-" : "5月南京出差"}, {"fo-nj", "5月南京出差"}, {"back", "5月南京出差"}};
      if (w.refunded) of.emplace_back("out-rebooked", "5月南京出差");
      expect_trip_of(db, of);
      // The refresh gives a refunded train no activity, any other one.
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM dwd_trip_activity a JOIN train_tickets t ON t.ticket_id = a.source_id "
                           "WHERE t.ticket_record_id = 'out-first'"),
                w.refunded ? "0" : "1");
    }
    EXPECT_EQ(trip_of(dbs.command), trip_of(dbs.tool));
  }
}

}  // namespace
}  // namespace kvr::rebuild::test
