// The ticket, train and flight lists and the counts through the dispatcher.
#include "ticket_commands/ticket_fixture.h"

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Checks the ticket, train and flight lists and the live-row counts through the dispatcher. The
// tests set created_at and deleted_at by hand, because order and liveness decide what a list
// shows. The count test also removes the global manager and poisons the connection lock, and it
// has to undo each before the next step. Several tests damage a row or drop a table, and they do
// so last, as later queries would fail.
class TicketLists : public TicketCommandTest {};

TEST_F(TicketLists, TicketListOrderLimitsNullsAndMail) {
  ticket("a", "火车票", "ocr-a");
  ticket("b", "酒店发票", std::nullopt, "/x/b.pdf");
  ticket("gone", "机票");
  ticket("nodate", "其他票据");
  run("UPDATE archive_tickets SET created_at = '2024-01-01' WHERE ticket_record_id = 'a'");
  run("UPDATE archive_tickets SET created_at = '2024-01-03' WHERE ticket_record_id = 'b'");
  // The deleted ticket has the newest date, so it would lead the list if it were not filtered out.
  run("UPDATE archive_tickets SET created_at = '2024-01-09', deleted_at = '2024-01-09' WHERE ticket_record_id = 'gone'");
  run("UPDATE archive_tickets SET created_at = NULL WHERE ticket_record_id = 'nodate'");
  // A ticket whose mail row is missing, and the mail row soft-deleted for the others.
  run_unchecked("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, created_at) "
                "VALUES ('orphan', 'no-mail', 'o.pdf', '其他', '2024-01-02')");
  run("UPDATE archive_emails SET deleted_at = '2024-02-01'");

  // A limit of -1 means no limit, which leaves the four live tickets.
  json all = ok("db_list_tickets", {{"limit", -1}});
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> order;
  for (const auto& e : all) order.push_back(e["ticketRecordId"]);
  // Newest first: 01-03, 01-02, 01-01, and the ticket without a date last.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "orphan", "a", "nodate"}));
  const json& b = all[0];
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_EQ(b["localPath"], "/x/b.pdf");
  EXPECT_TRUE(b["cloudPath"].is_null());
  EXPECT_TRUE(b["ocrContent"].is_null());
  EXPECT_EQ(b["emailSubject"], "s");  // the soft-deleted mail still names it
  // A ticket without a mail row is still listed, with empty strings for the mail fields and not
  // null.
  EXPECT_EQ(all[1]["emailSubject"], "");
  EXPECT_EQ(all[1]["receivedTime"], "");
  EXPECT_TRUE(all[3]["createdAt"].is_null());

  // Zero means no rows and is not treated as unlimited.
  EXPECT_EQ(ok("db_list_tickets", {{"limit", 0}}), json::array());
  EXPECT_EQ(ok("db_list_tickets", {{"limit", 2}}).size(), 2u);

  // A row with an empty id still counts against the limit.
  run("UPDATE archive_tickets SET ticket_record_id = '' WHERE ticket_record_id = 'b'");
  // The limit takes the two newest rows, the one with the empty id and 'orphan'. The empty one is
  // then dropped and not replaced, which leaves 1.
  EXPECT_EQ(ok("db_list_tickets", {{"limit", 2}}).size(), 1u);

  // One unreadable row fails the whole list.
  run("UPDATE archive_tickets SET ocr_status = NULL WHERE ticket_record_id = 'a'");
  EXPECT_EQ(err("db_list_tickets", {{"limit", -1}}).rfind("查询票据列表失败: Invalid column type ", 0), 0u);
}

TEST_F(TicketLists, LimitArgumentIsRequiredAndIntegral) {
  const std::string lead = "invalid args `limit` for command `db_list_tickets`: ";
  EXPECT_EQ(err("db_list_tickets"), lead + "command db_list_tickets missing required key limit");
  // Null, a fraction and a numeric string are all refused. Only the common start of the message is
  // compared, as the rest depends on the value.
  for (json bad : {json(nullptr), json(2.5), json("3")}) EXPECT_EQ(err("db_list_tickets", {{"limit", bad}}).rfind(lead, 0), 0u);
}

TEST_F(TicketLists, CountsAreNumbersOfLiveRows) {
  // The raw answer text is compared, so a count has to be a bare number.
  EXPECT_EQ(call_text("db_get_ticket_count"), "0");
  EXPECT_EQ(call_text("db_get_other_ticket_count"), "0");
  EXPECT_EQ(call_text("db_get_hotel_stay_count"), "0");
  ticket("o1", "其他");
  ticket("o2", "其他票据");
  // The leading blank makes this a different type, as the count compares the label exactly.
  ticket("o3", " 其他");
  ticket("o4", "其他");
  run("UPDATE archive_tickets SET deleted_at = '2024-01-01' WHERE ticket_record_id = 'o4'");
  run("INSERT INTO hotel_stays (stay_id) VALUES ('s1'), ('s2')");
  run("UPDATE hotel_stays SET deleted_at = '2024-01-01' WHERE stay_id = 's2'");
  // o1, o2 and o3 are live, but only o1 has exactly the type 其他, hence 3 and 1.
  EXPECT_EQ(call_text("db_get_ticket_count"), "3");
  EXPECT_EQ(call_text("db_get_other_ticket_count"), "1");
  EXPECT_EQ(call_text("db_get_hotel_stay_count"), "1");

  db::testing::replace_database_manager(nullptr);
  // The two counts word a missing manager differently, and both texts are pinned.
  EXPECT_EQ(err("db_get_ticket_count"), "数据库未初始化");
  EXPECT_EQ(err("db_get_other_ticket_count"), "数据库管理器未初始化");
  db::testing::replace_database_manager(manager_);

  // After a holder failed with the lock held: the wrapper takes it over, the
  // direct-lock count refuses it.
  { auto g = manager_->connection().lock(); g.poison(); }
  EXPECT_EQ(call_text("db_get_ticket_count"), "3");
  EXPECT_EQ(err("db_get_other_ticket_count"), "获取数据库连接失败: poisoned lock: another task failed inside");
  { auto g = manager_->connection().lock(); g.clear_poison(); }
}

TEST_F(TicketLists, TrainAndFlightListsPairRowsWithLiveTickets) {
  ticket("t1", "火车票");
  ticket("t2", "火车票");
  ticket("f1", "机票");
  // The newer train row has a null ticket_id and belongs to t2.
  run("INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, total_amount, created_at) VALUES "
      "('tt1', 't1', 'G1', '1,234.50', '2024-01-02'), (NULL, 't2', 'G2', NULL, '2024-01-03')");
  run("INSERT INTO flight_tickets (ticket_id, ticket_record_id, flight_number) VALUES ('ff1', 'f1', 'MU1')");
  // Deleting only the ticket hides its train row, although that row is still live itself.
  run("UPDATE archive_tickets SET deleted_at = '2024-01-05' WHERE ticket_record_id = 't2'");

  json trains = ok("db_list_train_tickets", {{"limit", -1}});
  ASSERT_EQ(trains.size(), 1u);
  EXPECT_EQ(trains[0]["ticket"]["ticketRecordId"], "t1");
  // The ticket part has 14 keys here, two more than an entry of the plain ticket list.
  EXPECT_EQ(trains[0]["ticket"].size(), 14u);
  // The amount comes back as stored, with its thousands comma.
  EXPECT_EQ(trains[0]["train"]["totalAmount"], "1,234.50");
  EXPECT_EQ(trains[0]["train"].size(), 17u);
  EXPECT_EQ(ok("db_list_train_tickets", {{"limit", 0}}), json::array());

  json flights = ok("db_list_flight_tickets", {{"limit", 5}});
  ASSERT_EQ(flights.size(), 1u);
  // The ticket part comes first in each pair, before the typed part.
  EXPECT_EQ(flights[0].begin().key(), "ticket");
  EXPECT_EQ(flights[0]["flight"]["flightNumber"], "MU1");
  EXPECT_EQ(flights[0]["flight"].size(), 26u);

  run("DROP TABLE flight_tickets");
  EXPECT_EQ(err("db_list_flight_tickets", {{"limit", 5}}), "查询机票列表失败: no such table: flight_tickets");
}

}  // namespace
}  // namespace kvr::test
