// Field checks, content updates with history and original data, and type
// changes with their typed rows.
#include "lib/ticket_edit.h"
#include "ticket_commands/ticket_fixture.h"

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Checks the rules for edited fields, then the content update and the type change that write to
// the database. The rule table calls the validator directly; the two fixtures below send commands
// and read the tables back. A content update checks the fields first, then changes the typed row,
// flags the ticket as edited and logs history, and for some types it keeps the values from before
// the first edit. A type change retires the typed row of the old type and makes sure the new type
// has one where it has a table. Both leave nothing behind when a write fails.
TEST(TicketFieldCheck, RulesPerStoredType) {
  struct Case {
    std::string type;
    lib::FieldMap fields;
    std::vector<std::string> errors;
  };
  const std::string fw8 = "１２３４５６７８";  // full-width digits are decimal digits
  // The first case gives date, number, code and gets its errors back as code, number, date, so the
  // order does not follow the input. A trailing blank is not trimmed and makes a ten-digit code
  // invalid. Amounts may have leading zeros but no thousands comma, no third decimal and no bare
  // ".5". "0.00" has the right form and fails only for not being positive; full-width "１２" also
  // passes the form and then fails as a number. 2024-02-30 has the right shape but is no calendar
  // day, while 2024-2-01 already fails the shape.
  const Case cases[] = {
      {"酒店发票",
       {{"invoice_date", "2024/05/01"}, {"invoice_number", "123"}, {"invoice_code", ""}},
       {"发票代码不能为空", "发票号码必须是8位数字", "日期格式不正确，应为YYYY-MM-DD格式"}},
      {"酒店发票", {{"invoice_code", "12345678901"}}, {"发票代码必须是10位或12位数字"}},
      {"酒店发票", {{"invoice_code", "1234567890 "}}, {"发票代码必须是10位或12位数字"}},
      {"酒店发票", {{"invoice_code", "123456789012"}, {"invoice_number", fw8}}, {}},
      {"酒店发票", {{"invoice_number", "12345678901234567890"}}, {"发票号码必须是8位数字"}},
      {"酒店发票", {{"total_amount", "1,280.00"}}, {"金额格式不正确，应为正数且最多2位小数"}},
      {"酒店发票", {{"total_amount", "12.345"}}, {"金额格式不正确，应为正数且最多2位小数"}},
      {"酒店发票", {{"total_amount", ".5"}}, {"金额格式不正确，应为正数且最多2位小数"}},
      {"酒店发票", {{"total_amount", "0.00"}}, {"金额必须大于0"}},
      {"酒店发票", {{"total_amount", "00012.5"}}, {}},
      {"酒店发票", {{"total_amount", "１２"}}, {"金额格式无效"}},
      {"酒店水单", {{"check_in_date", "2024-02-30"}, {"check_out_date", ""}}, {"日期无效", "日期不能为空"}},
      {"酒店水单", {{"check_in_date", "2024-2-01"}}, {"日期格式不正确，应为YYYY-MM-DD格式"}},
      {"网约车发票", {{"total_amount", "abc"}}, {}},
      {"机票", {{"check_in_date", "x"}, {"departure_date", "2024-13-01"}}, {"日期无效"}},
      {"飞机行程单", {{"total_amount", ""}}, {"金额不能为空"}},
      {"网约车行程单", {{"total_amount", "x"}}, {}},
      {"hotel_invoice", {{"invoice_code", ""}}, {}},
      {"酒店发票", {}, {}},
  };
  // The type decides which fields are looked at. Ride-hailing types accept any amount text here,
  // 机票 ignores check_in_date but checks departure_date, and the code "hotel_invoice" does not get
  // the rules of the label 酒店发票.
  for (const auto& c : cases) {
    auto r = lib::validate_ticket_fields(c.type, c.fields);
    EXPECT_EQ(r.errors, c.errors) << c.type;
    // Validity must agree with the error list: valid exactly when no error is expected.
    EXPECT_EQ(r.is_valid, c.errors.empty()) << c.type;
  }
}

class TicketEdit : public TicketCommandTest {
 protected:
  // Expects a success answer. Fields that break a rule still come back this way, with isValid
  // false and the messages, so callers have to look at the result.
  json update(const std::string& id, json fields) {
    return ok("update_ticket_content", {{"ticketRecordId", id}, {"fieldUpdates", std::move(fields)}});
  }
  // For updates that end in a command error, such as an unknown ticket or a refused write.
  std::string update_err(const std::string& id, json fields) {
    return err("update_ticket_content", {{"ticketRecordId", id}, {"fieldUpdates", std::move(fields)}});
  }
  std::int64_t history(const std::string& id) {
    return n("SELECT COUNT(*) FROM ticket_edit_history WHERE ticket_record_id = ?1", id);
  }
};

TEST_F(TicketEdit, FolioEditKeepsFirstOriginalAndLogsChangedFields) {
  ticket("fo", "酒店水单");
  run("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, total_amount, check_in_date) VALUES "
      "('o', 'fo', '某酒店', '100', '2024-01-01')");
  // One field changes, one repeats its stored value and one is not a folio column.
  json r = update("fo", {{"total_amount", "120.50"}, {"hotel_name", "某酒店"}, {"remarks", "x"}});
  EXPECT_EQ(r, json::parse(R"({"isValid":true,"errors":[]})"));
  // The amount is stored as the text that was sent, so the trailing zero survives.
  EXPECT_EQ(q("SELECT total_amount FROM hotel_folios WHERE folio_id = 'o'"), "120.50");
  EXPECT_TRUE(q("SELECT updated_at FROM hotel_folios WHERE folio_id = 'o'"));
  EXPECT_EQ(n("SELECT is_manually_edited FROM archive_tickets WHERE ticket_record_id = 'fo'"), 1);
  // hotel_name unchanged: no row; remarks is not editable: a row with no old value.
  EXPECT_EQ(history("fo"), 2);
  EXPECT_EQ(q("SELECT old_value || '>' || new_value FROM ticket_edit_history WHERE field_name = 'total_amount'"),
            "100>120.50");
  EXPECT_FALSE(q("SELECT old_value FROM ticket_edit_history WHERE field_name = 'remarks'"));
  // The snapshot holds the folio's values from before the edit: total_amount is still 100, and
  // columns that were never set appear as null.
  const std::string original =
      R"({"check_in_date":"2024-01-01","check_out_date":null,"folio_number":null,"guest_name":null,"hotel_name":"某酒店","room_number":null,"total_amount":"100"})";
  EXPECT_EQ(q("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 'fo'"), original);

  // A second edit logs another history row but leaves the snapshot alone, so it still shows 100
  // and not 120.50.
  update("fo", {{"total_amount", "130"}});
  EXPECT_EQ(q("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 'fo'"), original);

  // A failed check writes nothing and answers the messages.
  json bad = update("fo", {{"check_in_date", "2024/1/1"}});
  EXPECT_EQ(bad["isValid"], false);
  EXPECT_EQ(bad["errors"], json::array({"日期格式不正确，应为YYYY-MM-DD格式"}));
  // Two rows from the first update and one from the change to 130; the refused date added none.
  EXPECT_EQ(history("fo"), 3);
}

TEST_F(TicketEdit, RefusalsAndRollback) {
  ticket("tr", "火车票");
  ticket("fl", "飞机行程单");
  ticket("h1", "酒店发票");
  ticket("h2", "酒店发票");
  // The field map is empty, so no field rule can be the cause: the type itself is refused.
  EXPECT_EQ(update_err("tr", json::object()), "更新票据内容失败: Invalid parameter name: 不支持的票据类型");
  // The type is supported here, but the ticket has no flight row to update.
  EXPECT_EQ(update_err("fl", json::object()), "更新票据内容失败: Invalid parameter name: 机票不存在");
  // An unknown ticket has another prefix, that of the ticket lookup.
  EXPECT_EQ(update_err("none", json::object()), "查询票据失败: Invalid parameter name: 票据不存在");
  // Field values must be strings, so a numeric amount is refused as an argument.
  EXPECT_EQ(update_err("h1", {{"total_amount", 5}}).rfind("invalid args `fieldUpdates` for command `update_ticket_content`", 0),
            0u);

  // The unique combined key refuses a copy of another invoice's code and number: nothing stays.
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number) VALUES "
      "('i1', 'h1', '1111111111', '11111111'), ('i2', 'h2', '2222222222', '22222222')");
  // Both values pass the field rules with 10 and 8 digits. Only the database objects, because the
  // combined key 1111111111_11111111 already belongs to i1.
  EXPECT_EQ(update_err("h2", {{"invoice_code", "1111111111"}, {"invoice_number", "11111111"}})
                .rfind("更新票据内容失败: UNIQUE constraint failed", 0),
            0u);
  // History, edit flag and snapshot are all checked, since any of them could outlive a partial
  // rollback.
  EXPECT_EQ(history("h2"), 0);
  EXPECT_EQ(n("SELECT is_manually_edited FROM archive_tickets WHERE ticket_record_id = 'h2'"), 0);
  EXPECT_FALSE(q("SELECT original_data FROM ticket_original_data"));

  // Invoices keep no original data; the trigger recomputes the combined key.
  update("h2", {{"invoice_number", "33333333"}});
  // Only the number was sent, so the key joins the stored code with the new number.
  EXPECT_EQ(q("SELECT invoice_code_number FROM hotel_invoices WHERE invoice_id = 'i2'"), "2222222222_33333333");
  EXPECT_FALSE(q("SELECT original_data FROM ticket_original_data"));
}

TEST_F(TicketEdit, ItineraryAmountReachesTripsJsonAndTrips) {
  ticket("it", "网约车行程单");
  ticket("bad", "网约车行程单");
  // iti1 holds two trips, of which only the first has an amount; iti2 holds text that does not
  // parse as JSON.
  run("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, total_amount, trips_json, trip_count) "
      "VALUES ('iti1', 'it', '10', '[{\"amount\":\"10\"},{\"b\":1}]', 2), ('iti2', 'bad', '5', 'not json', NULL)");
  // t1 names iti1 second in its list, after a blank; t2 names another itinerary and must keep its
  // amount.
  run("INSERT INTO ride_hailing_trips (trip_id, related_itinerary_ids, total_amount) VALUES "
      "('t1', 'x, iti1', '10'), ('t2', 'other', '7')");
  update("it", {{"total_amount", "12.50"}, {"passenger_name", "张三"}});
  // The first trip gains a totalAmount key and keeps its old amount, and the second trip is
  // unchanged.
  EXPECT_EQ(q("SELECT trips_json FROM ride_hailing_itineraries WHERE itinerary_id = 'iti1'"),
            R"([{"amount":"10","totalAmount":"12.50"},{"b":1}])");
  // The amount reached t1 although a blank stands before iti1 in its list.
  EXPECT_EQ(q("SELECT total_amount FROM ride_hailing_trips WHERE trip_id = 't1'"), "12.50");
  EXPECT_EQ(q("SELECT total_amount FROM ride_hailing_trips WHERE trip_id = 't2'"), "7");
  // The snapshot is parsed so that value types can be checked: trip_count is a number, while
  // trips_json is a string holding the text from before the edit.
  auto original = json::parse(*q("SELECT original_data FROM ticket_original_data WHERE ticket_record_id = 'it'"));
  EXPECT_EQ(original.size(), 19u);
  EXPECT_EQ(original["trip_count"], 2);
  EXPECT_EQ(original["trips_json"], "[{\"amount\":\"10\"},{\"b\":1}]");

  // A trips_json that cannot be parsed does not stop the edit: the text stays as it was and the
  // itinerary's own amount is still written.
  update("bad", {{"total_amount", "6"}});
  EXPECT_EQ(q("SELECT trips_json FROM ride_hailing_itineraries WHERE itinerary_id = 'iti2'"), "not json");
  EXPECT_EQ(q("SELECT total_amount FROM ride_hailing_itineraries WHERE itinerary_id = 'iti2'"), "6");
}

class TicketClassification : public TicketCommandTest {
 protected:
  // Sends the new type as given, which may be a label such as 酒店水单 or a code such as
  // hotel_invoice.
  json change(const std::string& id, const std::string& type) {
    return ok("update_ticket_classification", {{"ticketRecordId", id}, {"newTicketType", type}});
  }
};

TEST_F(TicketClassification, RetiresOldRowAndEnsuresNewOne) {
  ticket("t", "酒店发票");
  // The invoice is seeded with a seller name, so that a later revival can show whether the details
  // were cleared.
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, seller_name) VALUES ('i', 't', '某酒店')");
  EXPECT_TRUE(change("t", "酒店水单").is_null());
  EXPECT_EQ(q("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = 't'"), "酒店水单");
  EXPECT_EQ(n("SELECT is_manually_edited FROM archive_tickets WHERE ticket_record_id = 't'"), 1);
  EXPECT_TRUE(q("SELECT deleted_at FROM hotel_invoices WHERE invoice_id = 'i'"));
  // The ticket had no folio before, so the change itself created this row.
  EXPECT_EQ(n("SELECT COUNT(*) FROM hotel_folios WHERE ticket_record_id = 't' AND deleted_at IS NULL"), 1);
  // Joining five columns checks them at once. In SQLite a null in any of them would make the whole
  // result null and fail the comparison.
  EXPECT_EQ(q("SELECT edit_type || field_name || old_value || new_value || edited_by FROM ticket_edit_history"),
            "classificationticket_type酒店发票酒店水单user");

  // Back again: the invoice row is revived with its details cleared.
  change("t", "hotel_invoice");
  EXPECT_FALSE(q("SELECT deleted_at FROM hotel_invoices WHERE invoice_id = 'i'"));
  EXPECT_FALSE(q("SELECT seller_name FROM hotel_invoices WHERE invoice_id = 'i'"));
  // A revived invoice gets a number made of PENDING_ and its row id, here "i".
  EXPECT_EQ(q("SELECT invoice_number FROM hotel_invoices WHERE invoice_id = 'i'"), "PENDING_i");

  // Labels without a table change only the ticket and the history.
  change("t", "train_ticket");
  EXPECT_EQ(n("SELECT COUNT(*) FROM train_tickets"), 0);
  // One history row for each of the three changes so far.
  EXPECT_EQ(n("SELECT COUNT(*) FROM ticket_edit_history"), 3);
  // The new type does not matter here: the ticket lookup fails first.
  EXPECT_EQ(err("update_ticket_classification", {{"ticketRecordId", "x"}, {"newTicketType", "机票"}}),
            "查询票据失败: Invalid parameter name: 票据不存在");
}

TEST_F(TicketClassification, SameLabelChangesNothingAndArchivedFlightsRetire) {
  ticket("f", "飞机行程单");
  run("INSERT INTO flight_tickets (ticket_id, ticket_record_id, flight_number) VALUES ('ft', 'f', 'MU5101')");
  // Choosing the current label again succeeds without writing: the flight row keeps its number, no
  // history is logged and the ticket is not flagged as edited.
  EXPECT_TRUE(change("f", "飞机行程单").is_null());
  EXPECT_EQ(q("SELECT flight_number FROM flight_tickets WHERE ticket_id = 'ft' AND deleted_at IS NULL"), "MU5101");
  EXPECT_EQ(n("SELECT COUNT(*) FROM ticket_edit_history"), 0);
  EXPECT_EQ(n("SELECT is_manually_edited FROM archive_tickets WHERE ticket_record_id = 'f'"), 0);

  // The archived flight label retires its flight row like "机票" does.
  change("f", "其他票据");
  EXPECT_TRUE(q("SELECT deleted_at FROM flight_tickets WHERE ticket_id = 'ft'"));
  // Changing back revives the same flight row, ft, with its flight number cleared.
  change("f", "飞机行程单");
  EXPECT_EQ(n("SELECT COUNT(*) FROM flight_tickets WHERE ticket_id = 'ft' AND deleted_at IS NULL"), 1);
  EXPECT_FALSE(q("SELECT flight_number FROM flight_tickets WHERE ticket_id = 'ft'"));

  // A failing history insert undoes the whole change.
  run("DROP TABLE ticket_edit_history");
  EXPECT_EQ(err("update_ticket_classification", {{"ticketRecordId", "f"}, {"newTicketType", "火车票"}}),
            "更新票据类型失败: no such table: ticket_edit_history");
  // The label is back at its old value, so the ticket update did not outlive the failed history
  // insert.
  EXPECT_EQ(q("SELECT ticket_type FROM archive_tickets WHERE ticket_record_id = 'f'"), "飞机行程单");
  // The flight row is live too; a retirement that had been kept would give 0.
  EXPECT_EQ(n("SELECT COUNT(*) FROM flight_tickets WHERE deleted_at IS NULL"), 1);
}

}  // namespace
}  // namespace kvr::test
