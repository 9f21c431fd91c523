// The refresh's faster forms against the plain ones on a generated ticket mix:
// indexes set aside during a load come back as they were (and consistent with
// their tables, also after a failed run), and the statements pinned to a
// cheaper plan give the rows, in the order, that the planner's own choice gave.
#include "etl_fixture.h"

#include "db/etl/stages.h"
#include "db/refund_flag.h"

namespace kvr::db::etl::test {
namespace {

constexpr std::string_view kIndexList =
    "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name";

class EtlMixTest : public EtlTest {
 protected:
  void SetUp() override {
    EtlTest::SetUp();
    auto mix = kvr::test::etl_seed::generate_ticket_mix(conn(), kvr::test::etl_seed::TicketMix{1500, 7});
    ASSERT_TRUE(mix) << mix.error();
  }
};

TEST_F(EtlMixTest, IndexesSetAsideDuringTheLoadsComeBackUnchanged) {
  const Rows before = rows(std::string(kIndexList));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rows(std::string(kIndexList)), before);
  EXPECT_EQ(rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
  // The statistics read the facts by these; the planner still finds them.
  EXPECT_NE(rows("EXPLAIN QUERY PLAN SELECT ticket_record_id, amount FROM dwd_ticket_fact WHERE biz_start_date = "
                 "'2024-01-05'")[0][3]
                .find("idx_dwd_ticket_fact_biz_cover"),
            std::string::npos);

  // A stage failing after its indexes were dropped rolls the drop back too.
  exec("CREATE TRIGGER boom BEFORE INSERT ON dwd_trip_activity WHEN NEW.activity_type = 'dining' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  const Rows activities = rows("SELECT activity_row_id FROM dwd_trip_activity ORDER BY rowid");
  ASSERT_FALSE(refresh());
  EXPECT_EQ(rows(std::string(kIndexList)), before);
  EXPECT_EQ(rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(rows("SELECT activity_row_id FROM dwd_trip_activity ORDER BY rowid"), activities);
}

TEST_F(EtlMixTest, RideDaysAgreeWithTheTypeIndexPlan) {
  // Two rides on one day, one of them listed twice, and a ride day without
  // an invoice: the count is of distinct trips.
  ASSERT_TRUE(refresh());
  exec("INSERT INTO dwd_transport_leg (leg_row_id, leg_type, ticket_record_id, source_id, depart_date) VALUES "
       "('x1', 'ride_trip', NULL, 'trip-x', '2031-01-01'), ('x2', 'ride_trip', NULL, 'trip-x', '2031-01-01'), "
       "('x3', 'ride_trip', NULL, 'trip-y', '2031-01-01'), ('x4', 'flight', NULL, 'trip-z', '2031-01-01')");
  exec("DELETE FROM dws_day_transport");
  ASSERT_TRUE(load_dws_day_transport(conn(), "run"));
  const Rows got = rows(
      "SELECT stat_date, trip_count, total_amount FROM dws_day_transport WHERE transport_mode = 'ride_hailing' "
      "ORDER BY rowid");
  const Rows want = rows(
      "SELECT d.day, (SELECT COUNT(DISTINCT l.source_id) FROM dwd_transport_leg l INDEXED BY "
      "idx_dwd_transport_leg_type WHERE l.leg_type = 'ride_trip' AND l.depart_date = d.day), "
      "ROUND(COALESCE((SELECT SUM(f.amount) FROM dwd_ticket_fact f WHERE f.line_type = 'ride_hailing_invoice' "
      "AND f.biz_start_date = d.day), 0), 2) "
      "FROM (SELECT depart_date AS day FROM dwd_transport_leg WHERE leg_type = 'ride_trip' "
      "AND depart_date IS NOT NULL AND trim(depart_date) != '' "
      "UNION SELECT biz_start_date FROM dwd_ticket_fact WHERE line_type = 'ride_hailing_invoice' "
      "AND biz_start_date IS NOT NULL AND trim(biz_start_date) != '') d");
  EXPECT_GT(want.size(), 100u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(rows("SELECT trip_count, total_amount FROM dws_day_transport WHERE stat_date = '2031-01-01' AND "
                 "transport_mode = 'ride_hailing'"),
            (Rows{{"2", "0.0"}}));
}

TEST_F(EtlMixTest, SourceRowsComeInTheOrderOfTheArchiveWalk) {
  // Creation-time ties broken by row, a NULL creation time, and creation
  // order against row order.
  exec("UPDATE archive_tickets SET created_at = NULL WHERE ticket_record_id IN ('t0000017', 't0000421')");
  exec("UPDATE archive_tickets SET created_at = '2024-05-05 09:00:00' WHERE ticket_record_id IN "
       "('t0000016', 't0000015', 't0000036', 't0000908')");
  exec("UPDATE archive_tickets SET created_at = '2022-01-01' WHERE ticket_record_id = 't0001480'");
  struct Source {
    std::string table, alias, more;
  };
  const std::vector<Source> sources{
      {"hotel_invoices", "hi", ""},
      {"flight_tickets", "ft", ""},
      {"train_tickets", "tt", KVR_NOT_REFUNDED_SQL("tt.refund_flag")},
      {"ride_hailing_invoices", "x", ""},
      {"dining_invoices", "di", ""},
      {"ride_hailing_itineraries", "ri", "ri.trips_json IS NOT NULL AND ri.trips_json != ''"},
  };
  for (const auto& s : sources) {
    const std::string walk = "SELECT " + s.alias + ".rowid, at.ticket_type FROM archive_tickets at INDEXED BY "
                             "idx_archive_tickets_deleted_created CROSS JOIN " + s.table + " " + s.alias + " ON " +
                             s.alias + ".ticket_record_id = at.ticket_record_id WHERE " + s.alias +
                             ".deleted_at IS NULL AND at.deleted_at IS NULL" + (s.more.empty() ? "" : " AND " + s.more);
    const Rows want = rows(walk);
    EXPECT_GT(want.size(), 50u) << s.table;
    EXPECT_EQ(rows("SELECT " + s.alias + ".rowid, at.ticket_type " + detail::live_source_rows(s.table, s.alias, s.more)),
              want)
        << s.table;
  }

  // The loaded lines keep that order, the set-based statements included.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rows("SELECT source_id FROM dwd_ticket_fact WHERE line_type = 'dining_invoice' ORDER BY rowid"),
            rows("SELECT di.invoice_id FROM archive_tickets at INDEXED BY idx_archive_tickets_deleted_created "
                 "CROSS JOIN dining_invoices di ON di.ticket_record_id = at.ticket_record_id "
                 "WHERE di.deleted_at IS NULL AND at.deleted_at IS NULL"));
  EXPECT_EQ(rows("SELECT source_id FROM dwd_ticket_fact WHERE line_type = 'toll_invoice' ORDER BY rowid"),
            rows("SELECT ticket_record_id FROM archive_tickets INDEXED BY idx_archive_tickets_deleted_created "
                 "WHERE ticket_type IN ('路桥费发票', 'toll_invoice') AND deleted_at IS NULL "
                 "AND ocr_content IS NOT NULL"));
  EXPECT_EQ(rows("SELECT source_id FROM dwd_trip_activity WHERE activity_type = 'train' ORDER BY rowid"),
            rows("SELECT tt.ticket_id FROM archive_tickets at INDEXED BY idx_archive_tickets_deleted_created "
                 "CROSS JOIN train_tickets tt ON tt.ticket_record_id = at.ticket_record_id "
                 "WHERE tt.deleted_at IS NULL AND at.deleted_at IS NULL AND " KVR_NOT_REFUNDED_SQL("tt.refund_flag")));
}

}  // namespace
}  // namespace kvr::db::etl::test
