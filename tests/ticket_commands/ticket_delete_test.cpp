// Ticket deletes, and stay and trip deletes with their member cascades.
#include "ticket_commands/ticket_fixture.h"

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Soft-deletes tickets, trips and stays through the dispatcher, then reads the tables back with
// plain SQL to see which rows were marked. Deleted rows stay in place with deleted_at set, so a
// second delete can still meet them. Tickets are seeded before the typed rows that name them, and
// trips and stays refer to members by comma-separated id lists. Triggers that raise an abort make
// one chosen write fail, which shows what a failed cascade leaves behind.
class TicketDelete : public TicketCommandTest {};

TEST_F(TicketDelete, SingleAndBatch) {
  capture_log();
  ticket("a", "酒店发票");
  ticket("b", "火车票");
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('i', 'a', '1')");
  EXPECT_TRUE(ok("db_delete_ticket", {{"ticketRecordId", "a"}}).is_null());
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_invoices WHERE invoice_id = 'i'"));
  EXPECT_NE(log_text().find("删除票据成功: ticket_record_id=a, 级联删除: ticket=true, hotel_invoice=true, "
                            "hotel_folio=false"),
            std::string::npos);
  EXPECT_TRUE(ok("db_delete_ticket", {{"ticketRecordId", "a"}}).is_null());  // already gone: no error

  // Repeated and empty ids count as successes: the first "b" deletes, the second finds it gone, ""
  // matches nothing, which gives 3.
  json r = ok("db_delete_tickets", {{"ticketRecordIds", {"b", "b", ""}}});
  // Comparing the dumped text also pins the key order, which ordered_json keeps.
  EXPECT_EQ(r.dump(), R"({"success_count":3,"failed_count":0,"errors":[]})");
  EXPECT_EQ(ok("db_delete_tickets", {{"ticketRecordIds", json::array()}}).dump(),
            R"({"success_count":0,"failed_count":0,"errors":[]})");

  ticket("c", "火车票");
  // The WHEN clause limits the refusal to ticket c, so deletes of other tickets still pass.
  run("CREATE TRIGGER refuse BEFORE UPDATE OF deleted_at ON archive_tickets WHEN OLD.ticket_record_id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The failing id comes first, so the success of the unknown "zz" shows that the batch goes on
  // after a failure.
  json f = ok("db_delete_tickets", {{"ticketRecordIds", {"c", "zz"}}});
  EXPECT_EQ(f["success_count"], 1);
  EXPECT_EQ(f["failed_count"], 1);
  // Each batch error puts a prefix with the ticket id before the text that the single delete
  // answers.
  EXPECT_EQ(f["errors"], json::array({"删除票据 c 失败: 删除票据失败: refused"}));
  EXPECT_EQ(err("db_delete_ticket", {{"ticketRecordId", "c"}}), "删除票据失败: refused");

  // Without a manager the batch still answers a result, with the failure listed under its id.
  db::testing::replace_database_manager(nullptr);
  EXPECT_EQ(ok("db_delete_tickets", {{"ticketRecordIds", {"x"}}})["errors"],
            json::array({"删除票据 x 失败: 数据库未初始化"}));
  db::testing::replace_database_manager(manager_);
}

TEST_F(TicketDelete, TripDeleteCascadesMembersOnce) {
  ticket("ti", "网约车发票");
  ticket("tt", "网约车行程单");
  ticket("dead", "网约车发票");
  run("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) VALUES "
      "('inv', 'ti', '1'), ('inv2', 'dead', '2')");
  run("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id) VALUES ('iti', 'tt')");
  // The list has a space after one comma and a trailing comma; 'empty' has no lists at all.
  run("INSERT INTO ride_hailing_trips (trip_id, related_invoice_ids, related_itinerary_ids) VALUES "
      "('trip', 'inv, inv2,', 'iti'), ('empty', NULL, NULL)");
  run("INSERT INTO trip_invoice_links (trip_id, invoice_id) VALUES ('trip', 'inv')");
  run("UPDATE archive_tickets SET deleted_at = '2024-01-01' WHERE ticket_record_id = 'dead'");

  // inv is linked and listed (cascaded once); inv2's ticket is already gone (not counted).
  EXPECT_EQ(ok("db_delete_ride_hailing_trip", {{"tripId", "trip"}}), 2);
  EXPECT_TRUE(q("SELECT deleted_at FROM ride_hailing_trips WHERE trip_id = 'trip'"));
  // The link row outlives the trip, as only the trip and its members are marked deleted.
  EXPECT_EQ(n("SELECT COUNT(*) FROM trip_invoice_links"), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL"), 0);
  // A trip without members deletes normally and answers a count of 0.
  EXPECT_EQ(ok("db_delete_ride_hailing_trip", {{"tripId", "empty"}}), 0);
  // Unlike a ticket, a trip that is already deleted answers an error.
  EXPECT_EQ(err("db_delete_ride_hailing_trip", {{"tripId", "trip"}}), "删除网约车行程失败: Query returned no rows");
}

TEST_F(TicketDelete, StayDeleteCountsCascadesAndUndoesAFailedOne) {
  ticket("hi", "酒店发票");
  ticket("fo", "酒店水单");
  ticket("f2", "酒店水单");
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('inv', 'hi', '1')");
  run("INSERT INTO hotel_folios (folio_id, ticket_record_id) VALUES ('fol', 'fo'), ('fol2', 'f2')");
  // inv is listed twice, and fol2 is shared with 'other', so its cascade also touches a stay that
  // is not being deleted.
  run("INSERT INTO hotel_stays (stay_id, related_invoice_ids, related_folio_ids) VALUES "
      "('s', 'inv,inv', 'fol, fol2'), ('other', NULL, 'fol2')");
  // Only f2 has an embedding, so the trigger below fires for fol2's cascade and leaves the one for
  // fol alone.
  run("INSERT INTO ticket_embeddings (embedding_id, ticket_record_id, chunk_text, embedding) VALUES "
      "('e', 'f2', 'x', x'00')");
  // The second folio's cascade fails after its typed row and stay lists were written.
  run("CREATE TRIGGER refuse BEFORE DELETE ON ticket_embeddings BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // A failing member does not fail the stay delete, and it is still part of the answered count.
  EXPECT_EQ(ok("db_delete_hotel_stay", {{"stayId", "s"}}), 2 + 1);  // inv once (the repeat finds it gone), fol, fol2
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_stays WHERE stay_id = 's'"));
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_folios WHERE folio_id = 'fol'"));
  // Nothing of the failed cascade was kept.
  EXPECT_FALSE(q("SELECT deleted_at FROM hotel_folios WHERE folio_id = 'fol2'"));
  EXPECT_FALSE(q("SELECT deleted_at FROM archive_tickets WHERE ticket_record_id = 'f2'"));
  // The shared stay still lists fol2, so the change to its list was undone with the rest.
  EXPECT_EQ(q("SELECT related_folio_ids FROM hotel_stays WHERE stay_id = 'other'"), "fol2");
  // A repeated stay delete is an error too, with a different text from the trip's.
  EXPECT_EQ(err("db_delete_hotel_stay", {{"stayId", "s"}}), "删除住宿失败: Query is not read-only");
}

}  // namespace
}  // namespace kvr::test
