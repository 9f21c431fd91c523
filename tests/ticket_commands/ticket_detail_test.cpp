// The ticket detail per stored type, the railway text patterns, the original
// data and the edit history.
#include "lib/ticket_detail.h"
#include "ticket_commands/ticket_fixture.h"

namespace kvr::test {
namespace {

using json = nlohmann::ordered_json;

// Checks what the detail, original data and edit history commands answer for seeded tickets, and
// what the railway reader extracts from recognised text. For the detail command, the type stored
// on the ticket decides which typed table fills "details", so each test seeds a ticket and then
// its typed row. The railway reader is called directly and needs no database. Key order is
// compared as well as values, because the answers are held in ordered_json.
class TicketDetail : public TicketCommandTest {
 protected:
  // Returns the detail keys in the order of the answer. A ticket without details gives an empty
  // vector, which the checks below rely on.
  std::vector<std::string> detail_keys(const std::string& id) {
    json d = ok("get_ticket_detail", {{"ticketRecordId", id}});
    std::vector<std::string> keys;
    for (auto it = d["details"].begin(); it != d["details"].end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

TEST_F(TicketDetail, DetailsFollowTheStoredTypeExactly) {
  ticket("fl", "飞机行程单");
  ticket("hi", "酒店发票", std::nullopt, "/p/hi.pdf");
  ticket("ri", "网约车发票");
  ticket("fo", "酒店水单");
  ticket("it", "网约车行程单");
  ticket("di", "餐饮发票");
  ticket("code", "hotel_invoice");
  ticket("gone", "酒店发票");
  run("INSERT INTO flight_tickets (ticket_id, ticket_record_id, flight_number, class) VALUES ('f', 'fl', 'CA1', 'Y')");
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_code, invoice_number, purchaser_name) "
      "VALUES ('h', 'hi', '1234567890', '12345678', '某公司')");
  run("INSERT INTO ride_hailing_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('r', 'ri', '1')");
  run("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name) VALUES ('o', 'fo', '某酒店')");
  run("INSERT INTO ride_hailing_itineraries (itinerary_id, ticket_record_id, platform) VALUES ('i', 'it', '滴滴')");
  run("INSERT INTO dining_invoices (invoice_id, ticket_record_id, invoice_number) VALUES ('d', 'di', 'PENDING_d')");
  // The ticket stays live and only its typed row is soft-deleted.
  run("INSERT INTO hotel_invoices (invoice_id, ticket_record_id, invoice_number, deleted_at) VALUES "
      "('hg', 'gone', '87654321', '2024-01-01')");

  json fl = ok("get_ticket_detail", {{"ticketRecordId", "fl"}});
  std::vector<std::string> top;
  for (auto it = fl.begin(); it != fl.end(); ++it) top.push_back(it.key());
  // The top level has a fixed key order of its own, starting with the record id.
  EXPECT_EQ(top, (std::vector<std::string>{"ticketRecordId", "ticketType", "fileName", "filePath", "ocrContent",
                                           "isManuallyEdited", "details"}));
  // A missing path answers an empty string, while missing recognised text answers null.
  EXPECT_EQ(fl["filePath"], "");
  EXPECT_TRUE(fl["ocrContent"].is_null());
  EXPECT_EQ(fl["isManuallyEdited"], false);
  EXPECT_EQ(fl["details"]["flightNumber"], "CA1");
  EXPECT_EQ(fl["details"]["class"], "Y");
  // Unset columns answer null and are not left out, so the number of keys does not depend on the
  // data.
  EXPECT_TRUE(fl["details"]["airline"].is_null());
  EXPECT_EQ(fl["details"].size(), 13u);

  json hi = ok("get_ticket_detail", {{"ticketRecordId", "hi"}});
  EXPECT_EQ(hi["filePath"], "/p/hi.pdf");
  // The key differs from the column: buyerName is read from purchaser_name.
  EXPECT_EQ(hi["details"]["buyerName"], "某公司");
  EXPECT_EQ(hi["details"]["invoiceCodeNumber"], "1234567890_12345678");  // kept by the schema's trigger
  // Inside "details" the keys come in alphabetical order, unlike at the top level.
  EXPECT_EQ(detail_keys("ri"), (std::vector<std::string>{"buyerName", "invoiceCode", "invoiceDate", "invoiceNumber",
                                                         "invoiceType", "sellerName", "subtotalAmount",
                                                         "totalAmount"}));
  EXPECT_EQ(detail_keys("fo").size(), 8u);
  EXPECT_EQ(detail_keys("it"), (std::vector<std::string>{"departure", "destination", "driverName", "licensePlate",
                                                         "passengerName", "platform", "totalAmount", "tripEndDate",
                                                         "tripStartDate"}));
  // Three tickets answer empty details without an error: a dining invoice despite its live typed
  // row, a type stored as a code, and a hotel invoice whose typed row is deleted.
  EXPECT_TRUE(detail_keys("di").empty());
  EXPECT_TRUE(detail_keys("code").empty());
  EXPECT_TRUE(detail_keys("gone").empty());

  run("UPDATE archive_tickets SET deleted_at = '2024-02-02' WHERE ticket_record_id = 'fo'");
  // A deleted ticket and an unknown id give the same error text.
  EXPECT_EQ(err("get_ticket_detail", {{"ticketRecordId", "fo"}}), "获取票据详情失败: Invalid parameter name: 票据不存在");
  EXPECT_EQ(err("get_ticket_detail", {{"ticketRecordId", "nope"}}), "获取票据详情失败: Invalid parameter name: 票据不存在");
  // Dropping the table comes last because the itinerary checks above read it. The comparison with
  // rfind at position 0 tests only the start of the message.
  run("DROP TABLE ride_hailing_itineraries");
  EXPECT_EQ(err("get_ticket_detail", {{"ticketRecordId", "it"}}).rfind("获取票据详情失败: no such table", 0), 0u);
}

TEST(RailwayDetails, PatternsReadTheRecognisedText) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  // The date label matches at the start of the text or of a line, but not as the tail of 乘车日期.
  // Year, month and day marks become dashes without padding, so 2024年3月5日 gives 2024-3-5, while
  // slashes stay. Stations lose trailing blanks and the carriage return, and a train number keeps
  // its 次. Amounts lose the currency sign and the thousands comma: ￥1,234.50 gives 1234.50.
  const Case cases[] = {
      {"日期：2024年03月05日", "departureDate", "2024-03-05"},
      {"x\n日期:2024年3月5日", "departureDate", "2024-3-5"},
      {"日期: 2024/03/05", "departureDate", "2024/03/05"},
      {"乘车日期：2024年03月05日", "departureDate", std::nullopt},
      {"车次: G1234", "trainNumber", "G1234"},
      {"车次:G1234次", "trainNumber", "G1234次"},
      {"出发站: 北京南 \r\n", "departureStation", "北京南"},
      {"出发站：上海虹桥", "departureStation", "上海虹桥"},
      {"到达站: 杭州东", "arrivalStation", "杭州东"},
      {"席别: 二等座", "seatType", "二等座"},
      {"车票金额: ￥1,234.50", "totalAmount", "1234.50"},
      {"票价:¥88", "totalAmount", "88"},
      {"无标签", "trainNumber", std::nullopt},
  };
  for (const auto& c : cases) {
    json d = lib::railway_details(c.text);
    // All seven keys are present whether or not a pattern matched, and ocrContent returns the
    // input unchanged.
    EXPECT_EQ(d.size(), 7u);
    EXPECT_EQ(d["ocrContent"], c.text);
    // A case without a wanted value expects the key to hold null.
    if (c.want)
      EXPECT_EQ(d[c.key], *c.want) << c.text;
    else
      EXPECT_TRUE(d[c.key].is_null()) << c.text;
  }
  // Without any text every value is null, ocrContent included.
  json none = lib::railway_details(std::nullopt);
  for (const auto& [k, v] : none.items()) EXPECT_TRUE(v.is_null()) << k;
}

TEST_F(TicketDetail, OriginalDataAndHistory) {
  ticket("t", "酒店水单");
  // No stored original answers null, whereas an empty history answers an empty array.
  EXPECT_TRUE(ok("get_ticket_original_data", {{"ticketRecordId", "t"}}).is_null());
  EXPECT_EQ(ok("get_ticket_edit_history", {{"ticketRecordId", "t"}}), json::array());
  run("INSERT INTO ticket_original_data (original_id, ticket_record_id, original_data) VALUES ('o', 't', '{\"a\":1}')");
  // The rows go in as e1, e3, e2, so insertion order cannot produce the expected order. Sorting by
  // created_at with the newest first gives e3 (10:00:02), e2 (10:00:01), e1 (10:00:00).
  run("INSERT INTO ticket_edit_history (edit_id, ticket_record_id, edit_type, field_name, old_value, new_value, "
      "edited_by, created_at) VALUES ('e1', 't', 'content', 'total_amount', NULL, '1', 'user', '2024-01-01 10:00:00'), "
      "('e3', 't', 'classification', 'ticket_type', '酒店发票', '酒店水单', 'user', '2024-01-01 10:00:02'), "
      "('e2', 't', 'content', 'hotel_name', 'a', 'b', 'user', '2024-01-01 10:00:01')");
  run("UPDATE archive_tickets SET deleted_at = '2024-02-01'");  // a deleted ticket still answers

  // This json value is a string built from the text, not a parsed object: the command hands the
  // stored data back as text.
  EXPECT_EQ(ok("get_ticket_original_data", {{"ticketRecordId", "t"}}), json("{\"a\":1}"));
  json h = ok("get_ticket_edit_history", {{"ticketRecordId", "t"}});
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0]["editId"], "e3");
  EXPECT_EQ(h[1]["editId"], "e2");
  EXPECT_EQ(h[2]["editId"], "e1");
  EXPECT_TRUE(h[2]["oldValue"].is_null());
  // editReason was never inserted, so it answers null under its key.
  EXPECT_TRUE(h[0]["editReason"].is_null());
  std::vector<std::string> keys;
  for (auto it = h[0].begin(); it != h[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"editId", "ticketRecordId", "editType", "fieldName", "oldValue",
                                            "newValue", "editedBy", "editReason", "createdAt"}));

  // One row with a null editor fails the whole history, as the column is read as required text.
  run("UPDATE ticket_edit_history SET edited_by = NULL WHERE edit_id = 'e2'");
  EXPECT_EQ(err("get_ticket_edit_history", {{"ticketRecordId", "t"}}).rfind("查询编辑历史失败: Invalid column type ", 0),
            0u);
  // A number is not converted to text: the argument is refused with a message that names both the
  // key and the command.
  EXPECT_EQ(err("get_ticket_original_data", {{"ticketRecordId", 5}}),
            "invalid args `ticketRecordId` for command `get_ticket_original_data`: invalid type: integer `5`, expected "
            "a string");
}

}  // namespace
}  // namespace kvr::test
