// Behaviour of the keys, triggers and generated columns of a migrated
// database: what can and cannot be saved.
#include "db/migrations.h"
#include "db/schema.h"
#include "db/schema_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvr::db {
namespace {

using test::query_texts;
using test::TempDir;
using util::sqlite::Connection;

// Every test starts from its own freshly migrated file, seeded with one parent chain: record a1,
// detail d1, mail e1, then tickets t1 to t6. The typed rows that the tests insert hang on those
// tickets, so a test can pick an unused ticket whenever it wants the ticket rule out of the way.
class MigratedDatabase : public ::testing::Test {
 protected:
  // The connection lock taken here ends with this function, which lets each test body lock the
  // connection again. A failed ASSERT leaves SetUp at once, and gtest then does not run the test
  // body.
  void SetUp() override {
    auto db = testing::open_migrated(dir_.file("kvr.db"));
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    auto g = db_->connection().lock();
    // Parents go in before children: d1 names a1 and e1 names d1. The tickets added below name e1
    // in turn, and a ticket whose mail does not exist is refused.
    ASSERT_TRUE(g->exec(
        "INSERT INTO archive_records (archive_id, run_mode, task_start_time) VALUES ('a1', 'manual', '2024-01-01');"
        "INSERT INTO archive_details (detail_id, archive_id, server_name, email_address, server_task_start_time) "
        "VALUES ('d1', 'a1', 's', 'me@example.com', '2024-01-01');"
        "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('e1', 'd1', 's1', "
        "'1');"));
    // The tests use tickets up to t5, and StatementListOverAMigratedDatabaseChangesNothing expects
    // exactly 6 rows in archive_tickets, so a change to this count must be made there too.
    for (int i = 1; i <= 6; ++i)
      ASSERT_TRUE(g->execute("INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, "
                             "ticket_type) VALUES (?1, 'e1', 'f.pdf', '其他票据')",
                             "t" + std::to_string(i)));
  }

  // Declared before db_ so that it is destroyed after it: members go in reverse order, and the
  // database handle is dropped before the directory is removed.
  TempDir dir_;
  std::shared_ptr<DatabaseManager> db_;
};

// One invoice table: how to insert a row with a given code and number.
struct InvoiceTable {
  // Both names are pasted into SQL text, because SQLite cannot bind a table or column name as a
  // parameter.
  const char* table;
  const char* id_column;
};

// These tables share the columns invoice_code, invoice_number, invoice_code_number, total_amount
// and deleted_at, so one test body can run over them all. Only the name of the id column differs,
// for train_tickets.
const InvoiceTable kCodeNumberTables[] = {
    {"hotel_invoices", "invoice_id"},
    {"ride_hailing_invoices", "invoice_id"},
    {"dining_invoices", "invoice_id"},
    {"train_tickets", "ticket_id"},
};

// Hands back the statement's result instead of asserting on it, because callers expect a refusal
// as often as a success. A std::nullopt stands for a missing part and an empty string for a blank
// one; the tests exercise both.
std::expected<void, std::string> insert_invoice(Connection& c, const InvoiceTable& t, const std::string& id,
                                                const std::string& ticket, std::optional<std::string> code,
                                                std::optional<std::string> number) {
  // Only the fixed names from kCodeNumberTables are concatenated; the id, ticket, code and number
  // are bound as ?1 to ?4.
  return c.execute(std::string("INSERT INTO ") + t.table + " (" + t.id_column +
                       ", ticket_record_id, invoice_code, invoice_number) VALUES (?1, ?2, ?3, ?4)",
                   id, ticket, code, number);
}

// Checks both sides of the key in each table: rows lacking code and number may pile up, while a
// real pair admits one row that is not soft-deleted. The steps build on each other, since x4 and
// x5 are inserted, deleted and restored in turn, so their order matters.
TEST_F(MigratedDatabase, InvoicesWithoutCodeAndNumberAreNoKey) {
  auto g = db_->connection().lock();
  for (const auto& t : kCodeNumberTables) {
    SCOPED_TRACE(t.table);
    // Each pass reuses the ids x1 to x6 and tickets t1 to t5. The savepoint lets the end of the
    // pass undo its rows, so every table starts from the seeded state.
    ASSERT_TRUE(g->exec("SAVEPOINT k"));
    // Neither code nor number ("_"), twice, and an empty pair next to them.
    EXPECT_TRUE(insert_invoice(*g, t, "x1", "t1", std::nullopt, std::nullopt));
    // This second row is the real check: both rows render their key as "_", and a key that counted
    // that as a value would refuse x2.
    EXPECT_TRUE(insert_invoice(*g, t, "x2", "t2", std::nullopt, std::nullopt));
    EXPECT_TRUE(insert_invoice(*g, t, "x3", "t3", std::string(), std::string()));
    // A real key still admits one live row.
    EXPECT_TRUE(insert_invoice(*g, t, "x4", "t4", std::string("0440"), std::string("123")));
    // Ticket t5 is still unused here, so only the repeated pair 0440 and 123 can cause the
    // refusal, not the rule of one row per ticket.
    auto dup = insert_invoice(*g, t, "x5", "t5", std::string("0440"), std::string("123"));
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos) << dup.error();
    // Soft-deleting the first frees the key for another live row.
    ASSERT_TRUE(g->execute(std::string("UPDATE ") + t.table + " SET deleted_at = CURRENT_TIMESTAMP WHERE " +
                           t.id_column + " = 'x4'"));
    // The same id and ticket now succeed, which also shows that the refused attempt left no row
    // behind. From here x5 is live and x4 is deleted but still present. That is why the restore of
    // x4 below must collide, and why x6 is refused for ticket t4 although its pair 1 and 2 is new.
    EXPECT_TRUE(insert_invoice(*g, t, "x5", "t5", std::string("0440"), std::string("123")));
    // Restoring it while the other is live is refused.
    EXPECT_FALSE(g->execute(std::string("UPDATE ") + t.table + " SET deleted_at = NULL WHERE " + t.id_column +
                            " = 'x4'"));
    // A ticket has at most one row per typed table, deleted or not.
    EXPECT_FALSE(insert_invoice(*g, t, "x6", "t4", std::string("1"), std::string("2")));
    // ROLLBACK TO undoes the work but keeps the savepoint open; RELEASE then removes it, so the
    // next pass can open k afresh.
    ASSERT_TRUE(g->exec("ROLLBACK TO k; RELEASE k"));
  }
}

// The key is the code, an underscore and the number, with a missing part rendered as nothing. It
// has to follow later updates of the row, not just the values at insert.
TEST_F(MigratedDatabase, CodeNumberKeyFollowsCodeAndNumber) {
  auto g = db_->connection().lock();
  for (const auto& t : kCodeNumberTables) {
    SCOPED_TRACE(t.table);
    ASSERT_TRUE(g->exec("SAVEPOINT k"));
    ASSERT_TRUE(insert_invoice(*g, t, "x1", "t1", std::string("0440"), std::string("123")));
    ASSERT_TRUE(insert_invoice(*g, t, "x2", "t2", std::nullopt, std::string("456")));
    ASSERT_TRUE(insert_invoice(*g, t, "x3", "t3", std::nullopt, std::nullopt));
    // Sorting by id fixes the order as x1, x2, x3, which the expected lists rely on.
    const std::string read = std::string("SELECT invoice_code_number FROM ") + t.table + " ORDER BY " + t.id_column;
    EXPECT_EQ(query_texts(*g, read), (std::vector<std::string>{"0440_123", "_456", "_"}));
    // Touches a column that plays no part in the key, before the number changes in the next
    // statement. The read after both must show 0440_789 for x1 and leave the other two rows as
    // they were.
    ASSERT_TRUE(g->execute(std::string("UPDATE ") + t.table + " SET total_amount = '9' WHERE " + t.id_column +
                           " = 'x1'"));
    ASSERT_TRUE(g->execute(std::string("UPDATE ") + t.table + " SET invoice_number = '789' WHERE " + t.id_column +
                           " = 'x1'"));
    EXPECT_EQ(query_texts(*g, read), (std::vector<std::string>{"0440_789", "_456", "_"}));
    ASSERT_TRUE(g->exec("ROLLBACK TO k; RELEASE k"));
  }
}

// Each case runs a first statement that must succeed and a second whose fate depends on one rule.
// Where a typed table is involved, the two rows use different tickets, t1 and t2, so the ticket
// rule cannot decide the outcome.
TEST_F(MigratedDatabase, LiveUniqueKeysOfTheOtherTables) {
  auto g = db_->connection().lock();
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    // The first statement has no such flag because it must succeed in every case.
    bool second_allowed;
  };
  // A case without any setup of its own uses SELECT 1 as its first statement. In the status case
  // the first statement matters as a contrast: 'partial' is accepted for a record and refused for
  // a detail.
  const Case cases[] = {
      {"flight tickets without number coexist",
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id) VALUES ('f1', 't1')",
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id) VALUES ('f2', 't2')", true},
      {"flight tickets with one number collide",
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number) VALUES ('f1', 't1', '999')",
       "INSERT INTO flight_tickets (ticket_id, ticket_record_id, ticket_number) VALUES ('f2', 't2', '999')", false},
      {"folios may share a fingerprint",
       "INSERT INTO hotel_folios (folio_id, ticket_record_id, content_hash) VALUES ('h1', 't1', 'abc')",
       "INSERT INTO hotel_folios (folio_id, ticket_record_id, content_hash) VALUES ('h2', 't2', 'abc')", true},
      {"itineraries may not share a fingerprint",
       "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, content_hash) VALUES ('r1', 't1', "
       "'abc')",
       "INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, content_hash) VALUES ('r2', 't2', "
       "'abc')",
       false},
      {"one live mail per server and uid",
       "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m1', 'd1', 's9', "
       "'7')",
       "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m2', 'd1', 's9', "
       "'7')",
       false},
      {"a soft-deleted mail does not block archiving it again",
       "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, deleted_at) VALUES ('m1', "
       "'d1', 's9', '7', '2024-01-02')",
       "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid) VALUES ('m2', 'd1', 's9', "
       "'7')",
       true},
      {"a ticket needs its mail",
       "SELECT 1",
       "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type) VALUES ('tx', "
       "'nowhere', 'n', '其他票据')",
       false},
      {"partial is no server status",
       "UPDATE archive_records SET status = 'partial' WHERE archive_id = 'a1'",
       "UPDATE archive_details SET server_status = 'partial' WHERE detail_id = 'd1'", false},
      {"a message is from user or assistant",
       "INSERT INTO conversations (conversation_id) VALUES ('c1')",
       "INSERT INTO conversation_messages (message_id, conversation_id, role, content) VALUES ('m', 'c1', "
       "'system', 'x')",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse ids such as m1 and tickets such as t1, so each one must be undone before the
    // next.
    ASSERT_TRUE(g->exec("SAVEPOINT k"));
    auto first = g->exec(c.first);
    EXPECT_TRUE(first) << first.error();
    // Only success or failure is compared, not the error text. A new case must therefore be built
    // so that nothing but the intended rule can refuse its second statement.
    EXPECT_EQ(g->exec(c.second).has_value(), c.second_allowed);
    ASSERT_TRUE(g->exec("ROLLBACK TO k; RELEASE k"));
  }
}

TEST_F(MigratedDatabase, StatementListOverAMigratedDatabaseChangesNothing) {
  auto g = db_->connection().lock();
  // A row with a generated key is stored first, so that rerunning the statements has data it could
  // disturb as well as a catalogue.
  ASSERT_TRUE(g->exec("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('i', 't1', "
                      "'1')"));
  const auto before = test::catalogue_dump(*g);
  // The batches run in list order against objects that already exist, so each one has to tolerate
  // being repeated.
  for (const auto& batch : SCHEMA_STATEMENTS) {
    auto r = g->exec(batch.sql);
    ASSERT_TRUE(r) << batch.name << ": " << r.error();
  }
  EXPECT_EQ(test::catalogue_dump(*g), before);
  // The row has number 1 and no code, hence "_1".
  EXPECT_EQ(query_texts(*g, "SELECT invoice_code_number FROM hotel_invoices"), (std::vector<std::string>{"_1"}));
  EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM archive_tickets"), 6);
}

// Nights are the end date minus the start date in days: 5 to 7 March gives 2, and the reversed
// pair gives -2 instead of being cut off at zero. A missing end date or an unreadable start such
// as 'soon' gives NULL.
TEST_F(MigratedDatabase, GeneratedNightsAndColumnDefaults) {
  auto g = db_->connection().lock();
  ASSERT_TRUE(g->exec(
      "INSERT INTO hotel_stays (stay_id, stay_start_date, stay_end_date) VALUES ('s1', '2024-03-05', '2024-03-07'),"
      " ('s2', '2024-03-05', NULL), ('s3', '2024-03-07', '2024-03-05'), ('s4', 'soon', '2024-03-05');"
      "INSERT INTO dwd_trip_activity (activity_row_id, activity_type) VALUES ('a', 'flight');"));
  // COALESCE spells NULL out as 'null', because query_texts reads columns through
  // column_text_or_empty and the expected lists need a visible marker.
  EXPECT_EQ(query_texts(*g, "SELECT COALESCE(nights, 'null') FROM hotel_stays ORDER BY stay_id"),
            (std::vector<std::string>{"2", "null", "-2", "null"}));
  // Joining with || yields NULL as soon as one part is NULL, so the single string checks all three
  // defaults at once.
  EXPECT_EQ(query_texts(*g, "SELECT start_country || end_country || currency FROM dwd_trip_activity"),
            (std::vector<std::string>{"中国中国CNY"}));
  EXPECT_EQ(query_texts(*g, "SELECT COALESCE(updated_at, 'null') || ocr_status FROM archive_tickets WHERE "
                            "ticket_record_id = 't1'"),
            (std::vector<std::string>{"nullpending"}));
}

}  // namespace
}  // namespace kvr::db
