// The train ticket store on a migrated database.
#include "ticket_store/train_ticket_store.h"

#include "archive_record_service/store_test_support.h"

#include <gtest/gtest.h>

namespace kvr::ticket_store {
namespace {

// Rows are inserted with plain SQL and then read or changed through the store's functions, which
// work on a connection the caller has already locked.
class TrainTicketStoreTest : public archive_record_service::test::StoreTest {
 protected:
  // Inserts a train row for a new ticket the way the pipeline does.
  std::string insert_train(const std::string& ticket, std::optional<std::string> code,
                           std::optional<std::string> number) {
    // The lock taken below is released on return; the tests finish their inserts before they take
    // the lock themselves.
    std::string id = archive_record_service::new_record_id();
    auto g = manager_->connection().lock();
    auto r = g->execute(
        "INSERT INTO train_tickets (ticket_id, ticket_record_id, train_number, invoice_code, invoice_number, "
        "refund_flag) VALUES (?1, ?2, 'G1', ?3, ?4, ' 差额退票 ')",
        id, ticket, code, number);
    // A helper that returns a string cannot use ASSERT_TRUE, so a failed insert is reported and
    // the test goes on with an id that has no row.
    EXPECT_TRUE(r) << r.error();
    return id;
  }
};

TEST_F(TrainTicketStoreTest, UpdateRestoreAndReadIncludingDeleted) {
  std::string ticket = seed_ticket("火车票");
  std::string id = insert_train(ticket, std::nullopt, std::string("123"));
  auto g = manager_->connection().lock();

  auto read = get_train_ticket_by_ticket_record_id_including_deleted(*g, ticket);
  // Two layers are checked: the read succeeded, and it found a row. A ticket without a row is a
  // success holding nothing, as the last line of this test shows.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->refund_flag, " 差额退票 ");  // unchanged, not trimmed

  TrainTicket values;
  values.ticket_record_id = ticket;
  values.passenger_name = "李四";
  // The whole row is written from values, not just the fields that are set: the name appears, and
  // the train number G1 from the insert becomes NULL.
  auto changed = update_train_ticket(*g, id, values);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);
  read = get_train_ticket_by_ticket_record_id_including_deleted(*g, ticket);
  EXPECT_EQ((*read)->passenger_name, "李四");
  EXPECT_FALSE((*read)->train_number);  // absent fields clear their columns

  EXPECT_EQ(*restore_train_ticket(*g, id), 1);  // a live row counts too
  ASSERT_TRUE(g->exec("UPDATE train_tickets SET deleted_at = CURRENT_TIMESTAMP"));
  read = get_train_ticket_by_ticket_record_id_including_deleted(*g, ticket);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->deleted_at);
  EXPECT_EQ(*restore_train_ticket(*g, id), 1);
  // An unknown id is not an error. Update and restore report 0 changed rows, so callers must look
  // at the count to notice it.
  EXPECT_EQ(*update_train_ticket(*g, "missing", values), 0);
  EXPECT_EQ(*restore_train_ticket(*g, "missing"), 0);
  EXPECT_FALSE(*get_train_ticket_by_ticket_record_id_including_deleted(*g, "missing"));
}

TEST_F(TrainTicketStoreTest, ListShowsLiveRowsNewestFirstWithinTheLimit) {
  std::vector<std::string> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(seed_ticket("火车票"));
  // The insert order matters, since the dates below are built from rowid: the first ticket gets
  // 2024-01-01 and the third 2024-01-03.
  insert_train(tickets[0], std::nullopt, std::nullopt);
  insert_train(tickets[1], std::nullopt, std::nullopt);  // "_" keys never clash
  insert_train(tickets[2], std::string("A"), std::string("9"));
  exec("UPDATE train_tickets SET created_at = '2024-01-0' || rowid");
  exec("UPDATE train_tickets SET deleted_at = CURRENT_TIMESTAMP WHERE ticket_record_id = '" + tickets[0] + "'");

  auto g = manager_->connection().lock();
  auto all = list_train_tickets(*g, -1);
  ASSERT_TRUE(all) << all.error();
  // The first ticket is deleted, which leaves the third and then the second, newest first.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ticket_record_id, tickets[2]);
  EXPECT_EQ(list_train_tickets(*g, 1)->size(), 1u);
  EXPECT_TRUE(list_train_tickets(*g, 0)->empty());

  // This is the second ticket's row, inserted without a passenger name; the key is still present,
  // with null.
  auto j = to_json((*all)[1]);
  EXPECT_EQ(j.size(), 17u);
  EXPECT_EQ(j.begin().key(), "ticketId");
  EXPECT_TRUE(j["passengerName"].is_null());

  // A number or blob in any column fails the whole list.
  ASSERT_TRUE(g->exec("UPDATE train_tickets SET seat_number = x'00' WHERE invoice_code = 'A'"));
  auto bad = list_train_tickets(*g, -1);
  ASSERT_FALSE(bad);
  // The error names the column, so the bad value can be found.
  EXPECT_NE(bad.error().find("seat_number"), std::string::npos) << bad.error();
}

TEST_F(TrainTicketStoreTest, EqualInvoiceKeysOfLiveRowsConflict) {
  std::string a = seed_ticket("火车票"), b = seed_ticket("火车票");
  // Neither row has a code, so only the numbers 77 and 78 keep them apart. Changing the second to
  // 77 makes them equal while both are live.
  insert_train(a, std::nullopt, std::string("77"));
  std::string second = insert_train(b, std::nullopt, std::string("78"));
  TrainTicket values;
  values.ticket_record_id = b;
  values.invoice_number = "77";
  auto g = manager_->connection().lock();
  // The update does not take the other row over; it fails and passes SQLite's message on.
  auto r = update_train_ticket(*g, second, values);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kvr::ticket_store
