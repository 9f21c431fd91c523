// Fixture databases per source type give exactly the warehouse rows the
// refresh promises: odd dates and amounts, NULL dates, reversed stays,
// malformed trip JSON, live and deleted rows and clusters.
#include "etl_fixture.h"

#include <nlohmann/json.hpp>

namespace kvr::db::etl::test {
namespace {

using Row = std::vector<std::string>;

// Follows hotel invoices, folios and stays through the fact lines, the stay rows, the nightly
// activities and the two summaries. A live stay that lists an invoice supplies that line's dates,
// nights and city, so most invoices here are paired with a stay that is regular, reversed,
// unreadable or deleted. The last ticket, h5, is deleted in the archive, which keeps its own live
// invoice out of the facts.
TEST_F(EtlTest, HotelInvoicesFoliosAndStays) {
  for (const char* t : {"h1", "h2", "h3", "h4", "f1", "f2", "f3"}) ASSERT_TRUE(add_ticket(conn(), t, "酒店发票"));
  ASSERT_TRUE(add_ticket(conn(), "h5", "酒店发票", nullptr, "2024-05-01 00:00:00"));
  // Listed by st-1, so the line runs from 2024-03-01 to 2024-03-03 with two nights, and the
  // invoice date in February is not used. The thousands separator is dropped: "1,234.50" becomes
  // 1234.5.
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-1"}, {"ticket_record_id", "h1"}, {"invoice_date", "2024-02-01"},
                          {"total_amount", "1,234.50"}, {"seller_name", "上海某某酒店管理有限公司"},
                          {"invoice_number", "12345678"}}));
  // Each value here ends up differently from the plain case: "¥88" gives a NULL amount, the blank
  // seller a NULL provider, and the items text is taken over as extra_json in place of the object
  // with the invoice code and number. Its stay, st-3, has an unreadable start, and the line has no
  // dates.
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-2"}, {"ticket_record_id", "h2"}, {"invoice_date", "2024年03月09日"},
                          {"total_amount", "¥88"}, {"seller_name", "  "}, {"items_json", "[]"}}));
  // Has no seller, so both the provider and the hotel name come from its stay st-2.
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-3"}, {"ticket_record_id", "h3"}, {"invoice_date", "2024/04/02"},
                          {"total_amount", "300"}}));
  // The one stay that lists this invoice, st-4, is deleted, so the line gets no dates, no city and
  // zero nights.
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-4"}, {"ticket_record_id", "h4"}, {"total_amount", "10"}}));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "inv-5"}, {"ticket_record_id", "h5"}}));
  // With fo-2 this folio shows how repeats are counted. st-1 lists fo-1, fo-2, fo-1, so the stay's
  // folio amount is 1200 + 300 + 1200 = 2700, and the night grain gives 2700 / 2 = 1350 a night.
  // The activities count each folio once: (1200 + 300) / 2 = 750 a night.
  ASSERT_TRUE(insert_row(conn(), "hotel_folios",
                         {{"folio_id", "fo-1"}, {"ticket_record_id", "f1"}, {"hotel_name", " 上海外滩酒店 "},
                          {"check_in_date", "2024-03-01"}, {"check_out_date", "2024-03-03"},
                          {"total_amount", "1,200.00"}}));
  ASSERT_TRUE(insert_row(conn(), "hotel_folios",
                         {{"folio_id", "fo-2"}, {"ticket_record_id", "f2"}, {"total_amount", "300"}}));
  // Deleted, so st-2, which lists just this folio, ends with an empty folio list and a NULL folio
  // amount instead of 50.
  ASSERT_TRUE(insert_row(conn(), "hotel_folios",
                         {{"folio_id", "fo-3"}, {"ticket_record_id", "f3"}, {"total_amount", "50"},
                          {"deleted_at", "2024-05-01"}}));
  // A stay with two folios over two nights, a reversed stay, one whose start
  // date cannot be read, and a deleted one.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays",
                         {{"stay_id", "st-1"}, {"city_name", "上海"}, {"hotel_name_cn", "酒店"},
                          {"stay_start_date", "2024-03-01"}, {"stay_end_date", "2024-03-03"},
                          {"related_invoice_ids", " inv-1, ,inv-9"}, {"related_folio_ids", "fo-1,fo-2,fo-1"}}));
  // The end lies three days before the start. The stay row and the day summary keep the difference
  // as -3, the invoice line has 0 nights, and neither the nightly activities nor the night grain
  // get a row.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays",
                         {{"stay_id", "st-2"}, {"city_name", "北京"}, {"hotel_name_cn", "北京饭店"},
                          {"stay_start_date", "2024-04-05"}, {"stay_end_date", "2024-04-02"},
                          {"related_invoice_ids", "inv-3"}, {"related_folio_ids", "fo-3"}}));
  ASSERT_TRUE(insert_row(conn(), "hotel_stays",
                         {{"stay_id", "st-3"}, {"stay_start_date", "2024年3"}, {"related_invoice_ids", "inv-2"}}));
  ASSERT_TRUE(insert_row(conn(), "hotel_stays",
                         {{"stay_id", "st-4"}, {"stay_start_date", "2024-01-01"}, {"stay_end_date", "2024-01-05"},
                          {"related_invoice_ids", "inv-4"}, {"deleted_at", "2024-05-01"}}));
  ASSERT_TRUE(refresh()) << "refresh";

  // The row id is 36 characters long when the lines are written row by row, as here, and 32 when
  // the statement writes them, so the length tells which way was taken. The name of inv-1 is read
  // back from the table to fill its place in the row; the check after this one is what constrains
  // it.
  EXPECT_EQ(rows("SELECT source_id, biz_start_date, biz_end_date, amount, origin_city, stay_nights, "
                 "service_provider, extra_json, hotel_name, invoice_number, length(dwd_row_id) FROM dwd_ticket_fact "
                 "WHERE line_type = 'hotel_invoice' ORDER BY source_id"),
            (Rows{{"inv-1", "2024-03-01", "2024-03-03", "1234.5", "上海", "2", "上海某某酒店管理有限公司",
                   R"({"invoice_code":null,"invoice_number":"12345678"})", rows("SELECT hotel_name FROM dwd_ticket_fact "
                   "WHERE source_id = 'inv-1'")[0][0], "12345678", "36"},
                  {"inv-2", "NULL", "NULL", "NULL", "NULL", "0", "NULL", "[]", "NULL", "NULL", "36"},
                  {"inv-3", "2024-04-05", "2024-04-02", "300.0", "北京", "0", "北京饭店",
                   R"({"invoice_code":null,"invoice_number":null})", "北京饭店", "NULL", "36"},
                  {"inv-4", "NULL", "NULL", "10.0", "NULL", "0", "NULL",
                   R"({"invoice_code":null,"invoice_number":null})", "NULL", "NULL", "36"}}));
  EXPECT_NE(rows("SELECT hotel_name FROM dwd_ticket_fact WHERE source_id = 'inv-1'")[0][0], "酒店")
      << "the unusable stay name gives way to the seller's";

  // Id lists are trimmed and blank entries dropped, but an id without a row stays: " inv-1,
  // ,inv-9" becomes inv-1 and inv-9. Folio ids keep the repeat while the folio ticket ids are
  // distinct. An unreadable start date is stored as written, with NULL nights.
  EXPECT_EQ(rows("SELECT stay_id, check_in_date, check_out_date, city, hotel_name, stay_nights, folio_amount, "
                 "folio_ids_json, related_invoice_ticket_ids, related_folio_ticket_ids FROM dwd_accommodation_stay "
                 "ORDER BY stay_id"),
            (Rows{{"st-1", "2024-03-01", "2024-03-03", "上海", rows("SELECT hotel_name FROM dwd_accommodation_stay "
                   "WHERE stay_id = 'st-1'")[0][0], "2", "2700.0", R"(["fo-1","fo-2","fo-1"])",
                   R"(["inv-1","inv-9"])", R"(["f1","f2"])"},
                  {"st-2", "2024-04-05", "2024-04-02", "北京", "北京饭店", "-3", "NULL", "[]", R"(["inv-3"])", "[]"},
                  {"st-3", "2024年3", "NULL", "NULL", "NULL", "NULL", "NULL", "[]", R"(["inv-2"])", "[]"}}));

  // Hotel nights as activities: the folios' total counted once per folio.
  EXPECT_EQ(rows("SELECT activity_date, start_city, start_province, amount, ticket_record_ids, source_id, cluster_id "
                 "FROM dwd_trip_activity WHERE activity_type = 'hotel_stay' ORDER BY source_id"),
            (Rows{{"2024-03-01", "上海", "上海", "750.0", R"(["f1","f2"])", "st-1_night_1", "NULL"},
                  {"2024-03-02", "上海", "上海", "750.0", R"(["f1","f2"])", "st-1_night_2", "NULL"}}));
  // Night grain: the stay's folio amount over its nights, unrounded.
  EXPECT_EQ(rows("SELECT stay_id, night_date, night_folio_amount FROM dws_night_grain ORDER BY night_date"),
            (Rows{{"st-1", "2024-03-01", "1350.0"}, {"st-1", "2024-03-02", "1350.0"}}));
  // The summary replaces the NULLs of the stay rows: st-3 has an empty city, 0 nights and 0.0
  // here, and the missing folio amount of st-2 becomes 0.0. Its raw start text sorts last because
  // '-' comes before 年.
  EXPECT_EQ(rows("SELECT check_in_date, city, stay_nights, folio_amount FROM dws_day_stay_nights ORDER BY 1, 2"),
            (Rows{{"2024-03-01", "上海", "2", "2700.0"}, {"2024-04-05", "北京", "-3", "0.0"}, {"2024年3", "", "0", "0.0"}}));
}

// The statement's results differ from the row-by-row ones in ways that readers of the facts can
// see. Nights are NULL rather than 0 where no stay applies, and an amount that opens with ¥ gives
// 0.0 rather than NULL. The invoice date is used since no stay replaces it; it is trimmed and read
// in its form without separators, so " 20240301 " becomes 2024-03-01.
TEST_F(EtlTest, HotelInvoicesWithoutStaysUseTheStatement) {
  ASSERT_TRUE(add_ticket(conn(), "h1", "酒店发票"));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-1"}, {"ticket_record_id", "h1"}, {"invoice_date", " 20240301 "},
                          {"total_amount", "¥1,00"}, {"seller_name", " 某酒店 "}, {"invoice_number", "12345678"}}));
  // A stay whose list holds nothing but blanks and a comma names no invoice. The refresh must
  // still choose the statement, which the row id length of 32 below confirms.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "st"}, {"related_invoice_ids", " , "}}));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rows("SELECT biz_start_date, amount, stay_nights, origin_city, service_provider, extra_json, hotel_name, "
                 "length(dwd_row_id) FROM dwd_ticket_fact"),
            (Rows{{"2024-03-01", "0.0", "NULL", "NULL", "某酒店", R"({"invoice_code":null,"invoice_number":"12345678"})",
                   "某酒店", "32"}}));
}

// A hotel invoice's line names its hotel by its seller, as the readers
// need to tell a stay's own invoice, whether the refresh writes the lines
// by its statement (no stay lists an invoice) or row by row.
TEST_F(EtlTest, HotelInvoiceLinesNameTheirHotelWhetherOrNotAStayListsAnInvoice) {
  ASSERT_TRUE(add_ticket(conn(), "h1", "酒店发票"));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices",
                         {{"invoice_id", "inv-1"}, {"ticket_record_id", "h1"}, {"invoice_date", "2025-07-09"},
                          {"total_amount", "1203.00"}, {"seller_name", "南京金陵饭店有限公司"}}));
  ASSERT_TRUE(add_ticket(conn(), "h2", "酒店发票"));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "inv-2"}, {"ticket_record_id", "h2"},
                                                    {"invoice_date", "2025-07-10"}, {"total_amount", "300.00"}}));
  // Sorting by source_id puts inv-3 last in the second result, so that pop_back() further down
  // removes exactly the line the first run did not have.
  const std::string names = "SELECT source_id, hotel_name FROM dwd_ticket_fact ORDER BY 1";
  ASSERT_TRUE(refresh());
  // There are no stays yet, so this is the statement's result. inv-2 has no seller and therefore
  // no hotel name, which the row-by-row load has to repeat.
  const Rows by_statement = rows(names);
  EXPECT_EQ(by_statement.size(), 2u);
  EXPECT_NE(by_statement[0][1], "NULL");
  EXPECT_EQ(by_statement[1][1], "NULL");
  ASSERT_TRUE(add_ticket(conn(), "h3", "酒店发票"));
  ASSERT_TRUE(insert_row(conn(), "hotel_invoices", {{"invoice_id", "inv-3"}, {"ticket_record_id", "h3"},
                                                    {"invoice_date", "2025-08-01"}, {"total_amount", "500.00"}}));
  // Listing inv-3 is enough to switch the whole load to row by row. inv-1 and inv-2 belong to no
  // stay in either run, so a difference in their names could come only from the way the lines are
  // written.
  ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", "st"}, {"related_invoice_ids", "inv-3"}}));
  ASSERT_TRUE(refresh());
  Rows by_rows = rows(names);
  ASSERT_EQ(by_rows.size(), 3u);
  by_rows.pop_back();
  EXPECT_EQ(by_rows, by_statement);
}

// Sends the same tickets into three tables that read them differently: facts, legs and activities
// each have their own rules for dates, places and refunds. The train tickets carry the archive
// type 机票 too and still become train lines, so the source table decides the line type. Ticket a4
// is deleted, and its flight appears nowhere.
TEST_F(EtlTest, FlightsAndTrains) {
  for (const char* t : {"a1", "a2", "a3", "r1", "r2", "r3", "r4"}) ASSERT_TRUE(add_ticket(conn(), t, "机票"));
  ASSERT_TRUE(add_ticket(conn(), "a4", "机票", nullptr, "2024-05-01"));
  // The fact line normalises nearly everything: 15MAR24 becomes 2024-03-15, BEIJING becomes 北京,
  // 上海虹桥 its city 上海, and the code mu the airline's name. The leg keeps mu and 上海虹桥. The
  // activity's duration of 2.25 hours is 08:30 to 10:45 by the clock times; the arrival date one
  // day later does not enter into it.
  ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                         {{"ticket_id", "fl-1"}, {"ticket_record_id", "a1"}, {"departure_date", "15MAR24"},
                          {"arrival_date", "2024-03-16"}, {"origin", "BEIJING"}, {"destination", "上海虹桥"},
                          {"airline", "mu"}, {"flight_number", "5101"}, {"departure_time", "0830"},
                          {"arrival_time", "10:45:00"}, {"total_amount", "1,280.00"}}));
  // No departure date: the line falls back to the invoice date and the
  // refresh goes on.
  ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                         {{"ticket_id", "fl-2"}, {"ticket_record_id", "a2"}, {"invoice_date", "2024/03/20"},
                          {"origin", "北京"}, {"destination", "上海"}, {"departure_time", "23:30"},
                          {"arrival_time", "01:10"}, {"total_amount", "100元"}, {"currency", "USD"}}));
  // The unreadable date gives NULL everywhere. An airline that is no known code stays as written,
  // and without a flight number it also stands alone as the flight_train_number.
  ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                         {{"ticket_id", "fl-3"}, {"ticket_record_id", "a3"}, {"departure_date", "garbage"},
                          {"airline", "Air China"}}));
  ASSERT_TRUE(insert_row(conn(), "flight_tickets", {{"ticket_id", "fl-4"}, {"ticket_record_id", "a4"}}));
  // The date lacks its leading zeros: the fact line has NULL for it, while leg and activity read
  // it as 2024-03-05. The station appears in three forms, 上海 in the fact, 上海虹桥 in the leg and
  // 上海虹桥站 as the activity's start location. The flag 始发改签 marks a changed ticket, which remains a
  // journey.
  ASSERT_TRUE(insert_row(conn(), "train_tickets",
                         {{"ticket_id", "tr-1"}, {"ticket_record_id", "r1"}, {"departure_date", "2024-3-5"},
                          {"departure_station", "上海虹桥站"}, {"arrival_station", "北京南站"}, {"train_number", "G2"},
                          {"departure_time", "0830"}, {"arrival_time", "10:15:00"}, {"total_amount", "553"},
                          {"refund_flag", "始发改签"}}));
  // A refunded ticket keeps its fact line but gives no leg and no activity. The blank train number
  // passes into the fact untrimmed.
  ASSERT_TRUE(insert_row(conn(), "train_tickets",
                         {{"ticket_id", "tr-2"}, {"ticket_record_id", "r2"}, {"train_number", "  "},
                          {"refund_flag", "退票"}}));
  // The flag is longer than 退票 but counts as a refund too, so a plain comparison with 退票 would
  // wrongly let this ticket through as a journey.
  ASSERT_TRUE(insert_row(conn(), "train_tickets",
                         {{"ticket_id", "tr-3"}, {"ticket_record_id", "r3"}, {"departure_date", "2024-03-07"},
                          {"refund_flag", "差额退票"}}));
  ASSERT_TRUE(refresh()) << "a NULL departure date no longer stops the refresh";

  // fl-2 shows the fallback to the invoice date on the fact line, for both start and end; the leg
  // and the activity further down leave its dates NULL. "100元" is not read as an amount. Missing
  // places are empty texts here but NULL in the legs.
  EXPECT_EQ(rows("SELECT source_id, biz_start_date, biz_end_date, amount, currency, origin_city, dest_city, "
                 "service_provider, flight_train_number, extra_json, departure_time, arrival_time, stay_nights "
                 "FROM dwd_ticket_fact WHERE line_type = 'flight' ORDER BY source_id"),
            (Rows{{"fl-1", "2024-03-15", "2024-03-16", "1280.0", "CNY", "北京", "上海", "中国东方航空", "mu 5101",
                   R"({"flight_number":"5101"})", "08:30", "10:45", "NULL"},
                  {"fl-2", "2024-03-20", "2024-03-20", "NULL", "USD", "北京", "上海", "NULL", "NULL",
                   R"({"flight_number":null})", "23:30", "01:10", "NULL"},
                  {"fl-3", "NULL", "NULL", "NULL", "CNY", "", "", "Air China", "Air China", R"({"flight_number":null})",
                   "NULL", "NULL", "NULL"}}));
  // For trains the provider is 12306 whatever the ticket says, and nights are 0 where flights have
  // NULL.
  EXPECT_EQ(rows("SELECT source_id, biz_start_date, origin_city, dest_city, service_provider, refund_flag, "
                 "flight_train_number, stay_nights FROM dwd_ticket_fact WHERE line_type = 'train' ORDER BY source_id"),
            (Rows{{"tr-1", "NULL", "上海", "北京", "12306", "始发改签", "G2", "0"},
                  {"tr-2", "NULL", "", "", "12306", "退票", "  ", "0"},
                  {"tr-3", "2024-03-07", "", "", "12306", "差额退票", "NULL", "0"}}));

  // Refunded trains (tr-2, tr-3) are no journey: no leg; a changed ticket is one.
  EXPECT_EQ(rows("SELECT leg_type, source_id, depart_date, arrive_date, origin, destination, carrier, amount "
                 "FROM dwd_transport_leg ORDER BY source_id"),
            (Rows{{"flight", "fl-1", "2024-03-15", "2024-03-16", "北京", "上海虹桥", "mu", "1280.0"},
                  {"flight", "fl-2", "NULL", "NULL", "北京", "上海", "NULL", "NULL"},
                  {"flight", "fl-3", "NULL", "NULL", "NULL", "NULL", "Air China", "NULL"},
                  {"train", "tr-1", "2024-03-05", "2024-03-05", "上海虹桥", "北京南", "G2", "553.0"}}));

  // Refunded trains give no activity; a changed ticket does. An airport is
  // written as its city (上海虹桥 as 上海).
  EXPECT_EQ(rows("SELECT source_id, activity_date, activity_start_time, activity_end_time, start_city, start_province, "
                 "end_city, start_location, distance_km, duration_hours, amount, ticket_record_ids FROM "
                 "dwd_trip_activity WHERE activity_type IN ('flight', 'train') ORDER BY source_id"),
            (Rows{{"fl-1", "2024-03-15", "08:30", "10:45", "北京", "北京", "上海", "NULL", "1067.31", "2.25", "1280.0",
                   R"(["a1"])"},
                  {"fl-2", "NULL", "23:30", "01:10", "北京", "北京", "上海", "NULL", "1067.31", "NULL", "NULL", R"(["a2"])"},
                  {"fl-3", "NULL", "NULL", "NULL", "", "中国", "", "NULL", "NULL", "NULL", "NULL", R"(["a3"])"},
                  {"tr-1", "2024-03-05", "08:30", "10:15", "上海", "上海", "北京", "上海虹桥站", "1067.31", "1.75",
                   "553.0", R"(["r1"])"}}));
}

// Covers the sources that need the most interpretation: tolls read out of the ticket's text, rides
// spread over invoices, trips, links and itineraries, and dining places taken from the seller. The
// tickets of type x show that rides and dining are found through their source tables; tolls have
// no such table here and are picked by ticket type.
TEST_F(EtlTest, RideHailingDiningAndTolls) {
  for (const char* t : {"ri1", "ri2", "it1", "it2", "it3", "it4", "d1", "d2"}) ASSERT_TRUE(add_ticket(conn(), t, "x"));
  // The amount is the figure after 小写, without its sign and separator: ¥1,100.50 becomes 1100.5.
  // Date, seller and number come from their own labels, and the date is rewritten as 2026-05-17.
  ASSERT_TRUE(add_ticket(conn(), "toll1", "路桥费发票",
                         "开票日期: 2026年05月17日\n价税合计(大写)壹佰元 (小写)：¥1,100.50\n"
                         "销售方名称: 某高速公路公司\n发票号码: 12345678"));
  // The second accepted type name. Entrance and exit stand on one line without a gap and must
  // still be split into two stations. The date follows a full-width colon and comes out NULL,
  // unlike toll1's, which follows a plain one.
  ASSERT_TRUE(add_ticket(conn(), "toll2", "toll_invoice", "开票日期：2026年05月17日\n入口: 杭州东收费站出口: 上海收费站"));
  // Without text there is nothing to read, so this ticket gives no line at all rather than one
  // full of NULLs.
  ASSERT_TRUE(add_ticket(conn(), "toll3", "路桥费发票"));
  ASSERT_TRUE(add_ticket(conn(), "toll4", "路桥费发票", "开票日期: 2026-05-18", "2026-06-01"));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_invoices",
                         {{"invoice_id", "rin-1"}, {"ticket_record_id", "ri1"}, {"invoice_date", "2024-03-05"},
                          {"total_amount", "35.5"}, {"seller_name", " 滴滴 "}}));
  // A deleted invoice. It has no fact line, and its link to trip-2 lends that leg neither a ticket
  // nor an amount.
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_invoices",
                         {{"invoice_id", "rin-2"}, {"ticket_record_id", "ri2"}, {"invoice_date", "2024-03-06"},
                          {"total_amount", "9"}, {"deleted_at", "2024-04-01"}}));
  // The leg turns SHANGHAI into 上海 but keeps 浦东机场 as the destination. The activity made from the
  // invoice goes further and has 上海 as the city at both ends, with the original texts as
  // locations.
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_trips",
                         {{"trip_id", "trip-1"}, {"platform", "滴滴"}, {"departure", "SHANGHAI"},
                          {"destination", "浦东机场"}, {"trip_start_date", "2024-03-05"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_trips", {{"trip_id", "trip-2"}, {"trip_start_date", "2024-03-07"}}));
  ASSERT_TRUE(insert_row(conn(), "trip_invoice_links", {{"trip_id", "trip-1"}, {"invoice_id", "rin-1"}}));
  ASSERT_TRUE(insert_row(conn(), "trip_invoice_links", {{"trip_id", "trip-2"}, {"invoice_id", "rin-2"}}));
  // Three array elements give three activities numbered by position, even though the second is no
  // object and yields blanks. The first is read in full: "0930" as 09:30, 8.456km as 8.46, the
  // amount as 1234.5. The third has two spaces before its time, a space before KM and a bare
  // number as amount, so time, distance and amount stay empty or NULL, while its city serves both
  // ends.
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "iti-1"}, {"ticket_record_id", "it1"},
                          {"trips_json", R"([{"departure":"杭州市西湖区文三路1号","destination":"杭州市滨江区江南大道2号",)"
                                         R"("departure_time":"2024-03-05 0930","distance":"8.456km","amount":"¥1,234.50"},)"
                                         R"("just text",)"
                                         R"({"city":"杭州市","departure_time":"2024-03-05  09:30","distance":"8.456 KM","amount":35}])"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "iti-2"}, {"ticket_record_id", "it2"}, {"trips_json", R"({"a":1})"}}));
  // Truncated JSON must cost no more than this itinerary's activities; the refresh itself goes on.
  // An object in place of the array and an empty array likewise give no rows.
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "iti-3"}, {"ticket_record_id", "it3"}, {"trips_json", "[1,"}}));
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "iti-4"}, {"ticket_record_id", "it4"}, {"trips_json", "[]"}}));
  ASSERT_TRUE(insert_row(conn(), "dining_invoices",
                         {{"invoice_id", "din-1"}, {"ticket_record_id", "d1"}, {"invoice_date", "2024-03-05"},
                          {"seller_name", "北京全聚德餐饮有限公司"}, {"total_amount", "1,000.00"}}));
  // Nothing but ids: the fact line has NULLs, and the activity has an empty city with 中国 as its
  // province.
  ASSERT_TRUE(insert_row(conn(), "dining_invoices", {{"invoice_id", "din-2"}, {"ticket_record_id", "d2"}}));
  ASSERT_TRUE(refresh());

  EXPECT_EQ(rows("SELECT line_type, source_id, biz_start_date, amount, service_provider, origin_city, dest_city, "
                 "invoice_number, stay_nights FROM dwd_ticket_fact ORDER BY line_type, source_id"),
            (Rows{{"dining_invoice", "din-1", "2024-03-05", "1000.0", "北京全聚德餐饮有限公司", "NULL", "NULL", "NULL", "NULL"},
                  {"dining_invoice", "din-2", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
                  {"ride_hailing_invoice", "rin-1", "2024-03-05", "35.5", " 滴滴 ", "NULL", "NULL", "NULL", "NULL"},
                  {"toll_invoice", "toll1", "2026-05-17", "1100.5", "某高速公路公司", "NULL", "NULL", "12345678", "0"},
                  {"toll_invoice", "toll2", "NULL", "NULL", "NULL", "杭州东收费站", "上海收费站", "NULL", "0"}}));
  // A leg is written per trip, not per invoice. Ticket and amount reach trip-1 through its link to
  // rin-1, and trip-2 keeps its leg with NULLs because its invoice is deleted.
  EXPECT_EQ(rows("SELECT source_id, ticket_record_id, depart_date, origin, destination, carrier, amount FROM "
                 "dwd_transport_leg ORDER BY source_id"),
            (Rows{{"trip-1", "ri1", "2024-03-05", "上海", "浦东机场", "滴滴", "35.5"},
                  {"trip-2", "NULL", "2024-03-07", "NULL", "NULL", "NULL", "NULL"}}));
  // rin-1 has an activity of its own because trip-1 is linked to no itinerary. Its amount is the
  // invoice's, and the ids tell the two origins apart: itinerary rides carry a _trip_ suffix with
  // their position.
  EXPECT_EQ(rows("SELECT source_id, activity_date, activity_start_time, start_city, start_province, start_location, "
                 "end_city, end_location, distance_km, amount FROM dwd_trip_activity WHERE activity_type = "
                 "'ride_hailing' ORDER BY source_id"),
            (Rows{{"iti-1_trip_1", "2024-03-05", "09:30", "杭州", "浙江", "西湖区文三路1号", "杭州", "滨江区江南大道2号",
                   "8.46", "1234.5"},
                  {"iti-1_trip_2", "NULL", "NULL", "", "", "", "", "", "NULL", "NULL"},
                  {"iti-1_trip_3", "2024-03-05", "", "杭州", "浙江", "", "杭州", "", "NULL", "NULL"},
                  // The live invoice of one ride with no itinerary is that ride.
                  {"rin-1", "2024-03-05", "NULL", "上海", "上海", "SHANGHAI", "上海", "浦东机场", "0.0", "35.5"}}));
  EXPECT_EQ(rows("SELECT source_id, start_city, start_province, start_location, amount FROM dwd_trip_activity "
                 "WHERE activity_type = 'dining' ORDER BY source_id"),
            (Rows{{"din-1", "北京", "北京", "北京全聚德餐饮有限公司", "1000.0"}, {"din-2", "", "中国", "", "NULL"}}));
  // Trips are counted by their own date, money by the invoice date.
  EXPECT_EQ(rows("SELECT stat_date, transport_mode, trip_count, total_amount FROM dws_day_transport "
                 "WHERE transport_mode = 'ride_hailing' ORDER BY stat_date"),
            (Rows{{"2024-03-05", "ride_hailing", "1", "35.5"}, {"2024-03-07", "ride_hailing", "1", "0.0"}}));
}

// A ride invoice stands for its ride in the activities only when it bills
// one live ride whose ends read as cities and no live itinerary holds that
// ride; otherwise its rides stay the itinerary's, or links only.
TEST_F(EtlTest, ARideInvoiceIsItsRideOnlyWhenItBillsOneRideNoItineraryHolds) {
  using kvr::test::etl_seed::Value;
  // One scenario, turned into source rows by the loop below. An empty activities list is itself an
  // expectation: the invoice must then have no row of its own.
  struct Case {
    const char* name;
    int rides;               // ride rows the invoice is linked to
    const char* when;        // their trip_start_date
    const char* from;
    const char* to;
    const char* itinerary;   // a linked itinerary: "live", "deleted" or nullptr
    bool invoice_deleted, ride_deleted;
    Rows activities;         // the invoice's activity rows
  };
  // The usual outcome, with a NULL time because the ride's start holds just a day; the second case
  // adds 18:30 and gets it back.
  const Rows one = {{"2025-07-16", "NULL", "杭州", "上海", "320.0"}};
  constexpr const char* kHz = "杭州市西湖区文三路1号";
  constexpr const char* kSh = "上海市长宁区仙霞路99号";
  // Each case departs from the first in one respect, so a failure points at one condition. One
  // readable end is enough and lends its city to the other: 朝阳区建国路1号 to Shanghai gives 上海 twice.
  // An empty destination still rules the ride out, although the departure reads as 杭州, and so does
  // a missing day.
  const Case cases[] = {
      {"one ride", 1, "2025-07-16", kHz, kSh, nullptr, false, false, one},
      {"one ride with its time", 1, "2025-07-16 18:30", kHz, kSh, nullptr, false, false,
       {{"2025-07-16", "18:30", "杭州", "上海", "320.0"}}},
      {"two rides", 2, "2025-07-16", kHz, kSh, nullptr, false, false, {}},
      {"an itinerary holds the ride", 1, "2025-07-16", kHz, kSh, "live", false, false, {}},
      {"its itinerary was deleted", 1, "2025-07-16", kHz, kSh, "deleted", false, false, one},
      {"one end without its city", 1, "2025-07-16", "朝阳区建国路1号", kSh, nullptr, false, false,
       {{"2025-07-16", "NULL", "上海", "上海", "320.0"}}},
      {"no end names a city", 1, "2025-07-16", "朝阳区建国路1号", "通州区新华大街2号", nullptr, false, false, {}},
      {"no destination", 1, "2025-07-16", kHz, "", nullptr, false, false, {}},
      {"no day", 1, "", kHz, kSh, nullptr, false, false, {}},
      {"the invoice deleted", 1, "2025-07-16", kHz, kSh, nullptr, true, false, {}},
      {"the ride deleted", 1, "2025-07-16", kHz, kSh, nullptr, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One database serves all the cases, so the sources are emptied and the same ids can be
    // inserted again. The warehouse is left alone because each refresh rebuilds it.
    for (const char* t : {"trip_invoice_links", "trip_itinerary_links", "ride_hailing_trips", "ride_hailing_invoices",
                          "ride_hailing_itineraries", "archive_tickets"})
      exec(std::string("DELETE FROM ") + t);
    ASSERT_TRUE(add_ticket(conn(), "ri", "网约车发票"));
    // A default Value() leaves the invoice live; a date marks it deleted. The ride and the
    // itinerary below use the same switch.
    ASSERT_TRUE(insert_row(conn(), "ride_hailing_invoices",
                           {{"invoice_id", "rin"}, {"ticket_record_id", "ri"}, {"invoice_date", "2025-07-16"},
                            {"total_amount", "320.00"},
                            {"deleted_at", c.invoice_deleted ? Value("2025-08-01") : Value()}}));
    for (int k = 1; k <= c.rides; ++k) {
      const std::string trip = "trip-" + std::to_string(k);
      ASSERT_TRUE(insert_row(conn(), "ride_hailing_trips",
                             {{"trip_id", trip}, {"departure", c.from}, {"destination", c.to},
                              {"trip_start_date", c.when},
                              {"deleted_at", c.ride_deleted ? Value("2025-08-01") : Value()}}));
      ASSERT_TRUE(insert_row(conn(), "trip_invoice_links", {{"trip_id", trip}, {"invoice_id", "rin"}}));
    }
    // The itinerary gets its own ticket and lists the same ride. Only trip-1 is linked, which
    // suffices because the cases with an itinerary have one ride.
    if (c.itinerary) {
      ASSERT_TRUE(add_ticket(conn(), "it", "网约车行程单"));
      const nlohmann::json ride{{"departure", c.from}, {"destination", c.to},
                                {"departure_time", "2025-07-16 18:30"}};
      ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                             {{"itinerary_id", "iti"}, {"ticket_record_id", "it"},
                              {"trips_json", nlohmann::json::array({ride}).dump()},
                              {"deleted_at", std::string(c.itinerary) == "deleted" ? Value("2025-08-01") : Value()}}));
      ASSERT_TRUE(insert_row(conn(), "trip_itinerary_links", {{"trip_id", "trip-1"}, {"itinerary_id", "iti"}}));
    }
    ASSERT_TRUE(refresh());
    // A live itinerary writes an activity for the ride as well. Filtering on the invoice's table
    // and ticket leaves that row out, so the result shows just whether the invoice stood in for
    // its ride.
    EXPECT_EQ(rows("SELECT activity_date, activity_start_time, start_city, end_city, amount FROM dwd_trip_activity "
                   "WHERE source_table = 'ride_hailing_invoices' AND ticket_record_ids = '[\"ri\"]'"),
              c.activities);
  }
}

// Membership needs both sides live. Of the five links two remain: "gone" is dropped for its
// deleted ticket, "c" for its deleted cluster, and the cluster "empty" vanishes because its single
// ticket is deleted. Ticket b has no flight row and is still kept, so membership rests on the
// archive ticket, not on its invoice.
TEST_F(EtlTest, ClusterMembershipKeepsOnlyLiveClustersAndTickets) {
  for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(add_ticket(conn(), t, "机票"));
  ASSERT_TRUE(add_ticket(conn(), "gone", "机票", nullptr, "2024-05-01"));
  ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                         {{"ticket_id", "fl-a"}, {"ticket_record_id", "a"}, {"departure_date", "2024-03-01"}}));
  ASSERT_TRUE(insert_row(conn(), "trip_clusters",
                         {{"cluster_id", "live"}, {"start_date", "2024-03-01"}, {"end_date", "2024-03-04"},
                          {"city_name", "上海"}}));
  ASSERT_TRUE(insert_row(conn(), "trip_clusters",
                         {{"cluster_id", "dead"}, {"start_date", "2024-04-01"}, {"end_date", "2024-04-02"},
                          {"deleted_at", "2024-05-01"}}));
  ASSERT_TRUE(insert_row(conn(), "trip_clusters",
                         {{"cluster_id", "empty"}, {"start_date", "2024-06-01"}, {"end_date", "2024-06-02"}}));
  // The first pair is spelled out because the bare braces after it have no type from which the
  // list's element type could be deduced.
  for (auto [c, t] : {std::pair{"live", "a"}, {"live", "b"}, {"live", "gone"}, {"dead", "c"}, {"empty", "gone"}})
    ASSERT_TRUE(insert_row(conn(), "cluster_tickets", {{"cluster_id", c}, {"ticket_record_id", t}, {"ticket_date", "2024-03-02"}}));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rows("SELECT cluster_id, ticket_record_id, ticket_date, cluster_start_date, cluster_end_date, cluster_city "
                 "FROM dwd_cluster_ticket ORDER BY ticket_record_id"),
            (Rows{{"live", "a", "2024-03-02", "2024-03-01", "2024-03-04", "上海"},
                  {"live", "b", "2024-03-02", "2024-03-01", "2024-03-04", "上海"}}));
  // The cluster id also reaches the activity made from the ticket's flight.
  EXPECT_EQ(rows("SELECT cluster_id FROM dwd_trip_activity WHERE source_id = 'fl-a'"), (Rows{{"live"}}));
}

// Every load writes an activity with the city the tables know: airports,
// stations and districts give their city, a ride address whose city part no
// table knows gives way to the itinerary's own city, a district's name is no
// city even with nothing to give way to, and a text no table knows stays as
// it was derived.
TEST_F(EtlTest, ActivityCitiesAreTheCitiesTheTablesKnow) {
  for (const char* t : {"a1", "r1", "i1", "i2"}) ASSERT_TRUE(add_ticket(conn(), t, "x"));
  // Without a departure date the flight still gives an activity, which is enough for checking its
  // cities.
  ASSERT_TRUE(insert_row(conn(), "flight_tickets", {{"ticket_id", "fl"}, {"ticket_record_id", "a1"},
                                                    {"origin", "深圳宝安"}, {"destination", "北京大兴"}}));
  // 虹桥站 does not name its city and must be looked up to give 上海. 义乌 stays a city of its own, with
  // 浙江 as its province.
  ASSERT_TRUE(insert_row(conn(), "train_tickets", {{"ticket_id", "tr"}, {"ticket_record_id", "r1"},
                                                   {"departure_station", "虹桥站"}, {"arrival_station", "义乌站"}}));
  // Leaves the city key out when there is none; a null pointer must not be turned into a JSON
  // string.
  auto ride = [](const char* from, const char* to, const char* city) {
    nlohmann::json trip{{"departure", from}, {"destination", to}};
    if (city) trip["city"] = city;
    return trip;
  };
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "it-1"}, {"ticket_record_id", "i1"},
                          {"trips_json", nlohmann::json::array({ride("闵行区申长路988号", "上海虹桥站", nullptr)}).dump()}}));
  // The two rides differ in having a city to give way to: 海淀区 yields to the itinerary's 北京市, while
  // 西湖区 has nothing and must end as an empty city, not as 西湖.
  ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries",
                         {{"itinerary_id", "it-2"}, {"ticket_record_id", "i2"},
                          {"trips_json", nlohmann::json::array({ride("海淀区中关村大街1号", "海淀区学院路30号", "北京市"),
                                                                ride("西湖区文三路1号", "西湖区龙井路2号", nullptr)})
                                             .dump()}}));
  // One night each, so each stay gives a single activity with the same city as start and end. The
  // spellings cover a city with its suffix, a romanised name and a district, 浦东新区, which becomes
  // 上海.
  for (auto [id, city] : {std::pair{"s1", "深圳市"}, {"s2", "Shanghai"}, {"s3", "浦东新区"}})
    ASSERT_TRUE(insert_row(conn(), "hotel_stays", {{"stay_id", id}, {"city_name", city},
                                                   {"stay_start_date", "2024-03-01"}, {"stay_end_date", "2024-03-02"}}));
  ASSERT_TRUE(refresh());
  EXPECT_EQ(rows("SELECT source_id, start_city, start_province, end_city, end_province FROM dwd_trip_activity "
                 "ORDER BY source_id"),
            (Rows{{"fl", "深圳", "广东", "北京", "北京"},
                  {"it-1_trip_1", "上海", "上海", "上海", "上海"},
                  {"it-2_trip_1", "北京", "北京", "北京", "北京"},
                  {"it-2_trip_2", "", "", "", ""},
                  {"s1_night_1", "深圳", "广东", "深圳", "广东"},
                  {"s2_night_1", "上海", "上海", "上海", "上海"},
                  {"s3_night_1", "上海", "上海", "上海", "上海"},
                  {"tr", "上海", "上海", "义乌", "浙江"}}));
}

// A ride's city is the one its addresses write as a city, else the other
// address's, else the itinerary's: a street named after a city, a wing or
// block of a place and a district name that several cities have tell none,
// and the address text stays whole as the ride's place. A station of the
// city an address names is in that city whatever the itinerary says.
TEST_F(EtlTest, RideAddressesNamedAfterCitiesKeepTheItinerarysCity) {
  struct Case {
    const char* from;
    const char* to;
    const char* city;  // the itinerary's, or nullptr
    Rows row;          // start city, province, location; end city, province, location
  };
  // Read each row as addresses, itinerary city, then the wanted ends. 北京西路1号 is a street, so it
  // takes 上海 from the other address and stays whole as location, while a real city prefix is cut
  // off: 上海市徐汇区漕溪北路88号 leaves 徐汇区漕溪北路88号. 朝阳区 belongs to several cities, so 长春 needs the itinerary
  // or the other address, and with neither the city is empty. In the last case the station's 上海
  // outweighs the itinerary's 北京市, for both ends.
  const Case cases[] = {
      {"上海市徐汇区漕溪北路88号", "北京西路1号", "上海市",
       {{"上海", "上海", "徐汇区漕溪北路88号", "上海", "上海", "北京西路1号"}}},
      {"北京西路1号", "上海市静安区南京西路1000号", nullptr,
       {{"上海", "上海", "北京西路1号", "上海", "上海", "静安区南京西路1000号"}}},
      {"重庆南路200号", "天津路5号", "上海市", {{"上海", "上海", "重庆南路200号", "上海", "上海", "天津路5号"}}},
      {"北京路步行街", "广州塔", "广州市", {{"广州", "广东", "北京路步行街", "广州", "广东", "广州塔"}}},
      {"上海路", "北京东路", "南京市", {{"南京", "江苏", "上海路", "南京", "江苏", "北京东路"}}},
      {"南京西路恒隆广场东区", "延安路高架下小区", nullptr,
       {{"", "", "南京西路恒隆广场东区", "", "", "延安路高架下小区"}}},
      {"中山路1号万达广场B区", "中山路2号", nullptr, {{"", "", "中山路1号万达广场B区", "", "", "中山路2号"}}},
      {"朝阳区红旗街1号", "朝阳区人民大街2号", "长春市",
       {{"长春", "吉林", "红旗街1号", "长春", "吉林", "人民大街2号"}}},
      {"朝阳区红旗街1号", "长春市南关区人民大街2号", nullptr,
       {{"长春", "吉林", "红旗街1号", "长春", "吉林", "南关区人民大街2号"}}},
      {"朝阳区红旗街1号", "朝阳区人民大街2号", nullptr, {{"", "", "红旗街1号", "", "", "人民大街2号"}}},
      {"上海虹桥站", "北京西路1号", "北京市", {{"上海", "上海", "虹桥站", "上海", "上海", "北京西路1号"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    // Itinerary and ticket are removed so that the same ids can be used again and the query below
    // finds one ride, that of the current case.
    exec("DELETE FROM ride_hailing_itineraries");
    exec("DELETE FROM archive_tickets");
    ASSERT_TRUE(add_ticket(conn(), "i1", "x"));
    nlohmann::json trip{{"departure", c.from}, {"destination", c.to}, {"departure_time", "2025-04-15 09:00"}};
    if (c.city) trip["city"] = c.city;
    ASSERT_TRUE(insert_row(conn(), "ride_hailing_itineraries", {{"itinerary_id", "it-1"}, {"ticket_record_id", "i1"},
                                                                {"trips_json", nlohmann::json::array({trip}).dump()}}));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(rows("SELECT start_city, start_province, start_location, end_city, end_province, end_location "
                   "FROM dwd_trip_activity WHERE activity_type = 'ride_hailing'"),
              c.row);
  }
}

}  // namespace
}  // namespace kvr::db::etl::test
