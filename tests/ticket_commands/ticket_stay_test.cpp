// Hand moves between stays, the orphan clean-ups, the relinks and the local paths.
#include "ticket_commands/ticket_fixture.h"

#include <filesystem>

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Moves folios and invoices between hotel stays by hand, clears stays and ride-hailing records
// that lost their members or tickets, relinks loose documents and looks up local file paths. Each
// test starts from one folio, dated 2024-03-04 to 2024-03-06, and one invoice, both with live
// tickets. Stays name their members in comma-separated id lists, so most checks read those lists
// and the stay dates back. Tests that poison the lock or remove the manager put things right
// before going on.
class StayCommands : public TicketCommandTest {
 protected:
  // The base set-up has to run first: it provides the database and the mail that the tickets are
  // attached to.
  void SetUp() override {
    TicketCommandTest::SetUp();
    ticket("fo", "酒店水单");
    ticket("hi", "酒店发票");
    run("INSERT INTO hotel_folios (folio_id, ticket_record_id, check_in_date, check_out_date) VALUES "
        "('fol', 'fo', '2024-03-04', '2024-03-06')");
    run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('inv', 'hi', '1')");
  }
  // Returns the raw answer as text: "null" after a move that succeeded, and "ERR:" followed by the
  // message after one that failed.
  std::string move(const std::string& id, const std::string& type, const std::string& from, const std::string& to) {
    return call_text("db_manual_transfer_ticket",
                     {{"ticketRecordId", id}, {"ticketType", type}, {"sourceStayId", from}, {"targetStayId", to}});
  }
  // In SQLite a null date makes the joined text null, so a stay that lacks either date reads "-",
  // just like an unknown stay.
  std::string dates(const std::string& stay) {
    return q("SELECT stay_start_date || '..' || stay_end_date FROM hotel_stays WHERE stay_id = ?1", stay)
        .value_or("-");
  }
};

TEST_F(StayCommands, FolioMoveWidensTargetAndPurgesEmptySource) {
  // src lists the folio with blanks and a trailing comma, dst covers a single day inside the
  // folio's dates, and wide covers them completely.
  run("INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date, related_folio_ids, related_invoice_ids) "
      "VALUES ('src', '2024-03-04', '2024-03-06', ' fol ,', NULL), ('dst', '2024-03-05', '2024-03-05', NULL, 'inv'), "
      "('wide', '2024-03-01', '2024-03-10', 'x', 'inv')");
  EXPECT_EQ(move("fo", "hotel_folio", "src", "dst"), "null");
  // dst started as 03-05 to 03-05 and grows at both ends to take in the folio.
  EXPECT_EQ(dates("dst"), "2024-03-04..2024-03-06");
  EXPECT_EQ(q("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = 'dst'"), "fol");
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_stays WHERE stay_id = 'src'"));  // no live member left

  EXPECT_EQ(move("fo", "hotel_folio", "dst", "wide"), "null");
  // The folio's dates lie inside those of wide, so nothing is widened, and the stay does not
  // shrink to fit the folio either.
  EXPECT_EQ(dates("wide"), "2024-03-01..2024-03-10");
  EXPECT_FALSE(q("SELECT deleted_at FROM hotel_stays WHERE stay_id = 'dst'"));  // keeps its invoice

  EXPECT_EQ(move("fo", "酒店水单", "wide", "dst"), "null");  // another type name moves nothing
  // The move before appended fol after the existing x, and the call with the label 酒店水单 left it
  // there although it answered success.
  EXPECT_EQ(q("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = 'wide'"), "x,fol");
}

TEST_F(StayCommands, MoveRefusals) {
  run("INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date, related_folio_ids) VALUES "
      "('a', '2024-03-01', '2024-03-02', 'fol'), ('b', NULL, NULL, 'fol')");
  const std::string lead = "ERR:转移票据失败: Invalid parameter name: ";
  // The same stay as source and target is accepted and changes nothing.
  EXPECT_EQ(move("fo", "hotel_folio", "a", "a"), "null");
  // Only the exact id "uncategorized" is refused as a target with this text. As a source, or with
  // a suffix, it is looked up like any other id and not found.
  EXPECT_EQ(move("fo", "hotel_folio", "a", "uncategorized"), "ERR:不能将票据转移到未分类住宿");
  EXPECT_EQ(move("fo", "hotel_folio", "uncategorized", "a"), lead + "源住宿不存在");
  EXPECT_EQ(move("fo", "hotel_folio", "a", "uncategorized-1"), lead + "目标住宿不存在");
  // The ticket of the invoice has no folio, so the type named in the call decides which typed row
  // is looked for.
  EXPECT_EQ(move("hi", "hotel_folio", "a", "b"), lead + "水单不存在");
  EXPECT_EQ(move("fo", "hotel_invoice", "a", "b"), lead + "发票不存在");
  // From here each step repairs the last date and breaks another, so every refusal has a single
  // cause: slashes, then a missing day, then a time after the date.
  run("UPDATE hotel_folios SET check_in_date = '2024/03/05'");
  EXPECT_EQ(move("fo", "hotel_folio", "a", "b"),
            lead + "水单入住日期格式无效 '2024/03/05': input contains invalid characters");
  run("UPDATE hotel_folios SET check_in_date = '2024-03-05', check_out_date = '2024-03'");
  EXPECT_EQ(move("fo", "hotel_folio", "a", "b"), lead + "水单离店日期格式无效 '2024-03': premature end of input");
  run("UPDATE hotel_folios SET check_out_date = '2024-03-06'");
  run("UPDATE hotel_stays SET stay_start_date = '2024-03-05 14:00' WHERE stay_id = 'b'");
  EXPECT_EQ(move("fo", "hotel_folio", "a", "b"),
            lead + "目标住宿开始日期格式无效 '2024-03-05 14:00': trailing input");
  EXPECT_EQ(q("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = 'a'"), "fol");  // rolled back
  run("UPDATE hotel_stays SET stay_start_date = NULL WHERE stay_id = 'b'");
  // A target without dates is no error: it takes over the folio's own, 03-05 to 03-06.
  EXPECT_EQ(move("fo", "hotel_folio", "a", "b"), "null");
  EXPECT_EQ(dates("b"), "2024-03-05..2024-03-06");
}

TEST_F(StayCommands, OrphanCleanUps) {
  EXPECT_EQ(call_text("db_cleanup_orphan_ride_hailing_records"), "[0,0]");
  // 'live' keeps a live folio beside an unknown invoice, 'dead' names only an unknown invoice, and
  // 'blank' has lists without any id. The last two are the orphans counted below.
  run("INSERT INTO hotel_stays (stay_id, related_invoice_ids, related_folio_ids) VALUES "
      "('live', 'gone', 'fol'), ('dead', 'gone', NULL), ('blank', ',', '')");
  EXPECT_EQ(call_text("db_cleanup_orphan_hotel_stays"), "2");
  // A second run finds nothing left to clear.
  EXPECT_EQ(call_text("db_cleanup_orphan_hotel_stays"), "0");

  ticket("ri", "网约车发票");
  // r2 names a ticket that does not exist, which the foreign key checks would refuse.
  run_unchecked("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) VALUES "
                "('r1', 'ri', '1'), ('r2', 'nobody', '2')");
  // i1 hangs on the live ticket of a hotel invoice and is kept, so a live ticket is enough
  // whatever its type.
  run("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id) VALUES ('i1', 'hi'), ('i2', 'fo')");
  run("UPDATE archive_tickets SET deleted_at = '2024-01-01' WHERE ticket_record_id = 'fo'");
  run("INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids) VALUES ('t', 'r2')");
  // One of each kind goes: r2 without a ticket and i2 with a deleted one.
  EXPECT_EQ(call_text("db_cleanup_orphan_ride_hailing_records"), "[1,1]");
  // The trip's list still names r2, as the clean-up does not rewrite the lists of trips.
  EXPECT_EQ(q("SELECT related_invoice_ids FROM ride_hailing_trips WHERE trip_id = 't'"), "r2");
  EXPECT_EQ(call_text("db_cleanup_orphan_ride_hailing_records"), "[0,0]");
}

TEST_F(StayCommands, RelinksAnswerCounts) {
  EXPECT_EQ(call_text("db_relink_hotel_invoices_to_stays"), "[1,0]");
  // The loose invoice ended up in a stay that lists it and nothing else, even though it was seeded
  // without dates.
  EXPECT_EQ(n("SELECT COUNT(*) FROM hotel_stays WHERE related_invoice_ids = 'inv' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(call_text("db_relink_hotel_folios_to_stays"), "[1,0]");
  db::testing::replace_database_manager(nullptr);
  EXPECT_EQ(call_text("db_relink_hotel_invoices_to_stays"), "ERR:数据库未初始化");
  EXPECT_EQ(call_text("db_relink_hotel_folios_to_stays"), "ERR:数据库未初始化");
  db::testing::replace_database_manager(manager_);
  { auto g = manager_->connection().lock(); g.poison(); }
  // The relink refuses a poisoned lock and does not take it over.
  EXPECT_EQ(call_text("db_relink_hotel_invoices_to_stays"),
            "ERR:获取数据库连接失败: poisoned lock: another task failed inside");
  { auto g = manager_->connection().lock(); g.clear_poison(); }
}

TEST_F(StayCommands, LocalPaths) {
  const auto file = tmp_.path() / "票据.pdf";
  write_text(file, "x");
  run("UPDATE archive_tickets SET local_path = ?1 WHERE ticket_record_id = 'fo'", file.string());
  run("UPDATE archive_tickets SET local_path = '/nonexistent/a.pdf' WHERE ticket_record_id = 'hi'");
  ticket("np", "其他票据");
  ticket("del", "其他票据");
  run("UPDATE archive_tickets SET deleted_at = '2024-01-01' WHERE ticket_record_id = 'del'");
  // The repeated "fo" gives one entry, and the deleted and unknown ids are left out without an
  // error, so fo, hi and np remain.
  json r = ok("get_ticket_local_paths", {{"ticketRecordIds", {"fo", "fo", "hi", "np", "del", "none"}}});
  ASSERT_EQ(r.size(), 3u);
  // Entries are looked up by id, so the test does not depend on their order.
  std::map<std::string, json> by_id;
  for (const auto& e : r) by_id[e["ticket_record_id"]] = e;
  EXPECT_EQ(by_id["fo"]["file_exists"], true);
  EXPECT_EQ(by_id["fo"]["local_path"], file.string());
  EXPECT_EQ(by_id["hi"]["file_exists"], false);
  // A ticket without a path is still listed, with a null path and file_exists false.
  EXPECT_TRUE(by_id["np"]["local_path"].is_null());
  EXPECT_EQ(by_id["np"]["file_exists"], false);
  EXPECT_EQ(r[0].begin().key(), "ticket_record_id");
  EXPECT_EQ(ok("get_ticket_local_paths", {{"ticketRecordIds", json::array()}}), json::array());

  // More ids than one statement may bind (250,000 in this SQLite): "fo" first
  // and last, in different pieces, still gives one entry.
  json many = json::array({"fo"});
  // With fo at both ends and hi near the end, the request holds 250,003 ids.
  for (int i = 0; i < 250000; ++i) many.push_back("missing-" + std::to_string(i));
  many.push_back("hi");
  many.push_back("fo");
  json wide = ok("get_ticket_local_paths", {{"ticketRecordIds", many}});
  std::vector<std::string> got;
  for (const auto& e : wide) got.push_back(e["ticket_record_id"]);
  // Sorted before comparing, as the order of the entries is not part of the check.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"fo", "hi"}));
  { auto g = manager_->connection().lock(); g.poison(); }
  // Even an empty id list reports the poisoned lock and does not answer an empty array as it did
  // above.
  EXPECT_EQ(err("get_ticket_local_paths", {{"ticketRecordIds", json::array()}}),
            "获取数据库连接失败: poisoned lock: another task failed inside");
  { auto g = manager_->connection().lock(); g.clear_poison(); }
}

}  // namespace
}  // namespace kvr::test
