/*
 * Pins how a file name becomes a ticket kind, a plain number from 0 to 9 where 9 is the fallback,
 * and how that number becomes a text code. A narrower classifier answers just invoice or
 * itinerary, and gives no value when the name shows neither.
 */
#include "ticket_classifier/file_kind.h"

#include <gtest/gtest.h>

namespace kvr::ticket_classifier {
namespace {

TEST(FileKind, ClassifyByFileName) {
  struct Case { const char* name; TicketFileKind kind; };
  // Several names hold competing words: 发票 beats 水单 and gives 0. Words also count inside longer
  // ones, as "repair itinerary" gives 7 but "itinerary" 9.
  const Case cases[] = {
      {"酒店发票_水单.pdf", 0},        {"宾馆发票.pdf", 0},           {"宾馆.pdf", 9},
      {"酒店_DZFP_1.pdf", 0},          {"希尔顿发票.pdf", 1},         {"7天.pdf", 1},
      {"酒店餐饮.pdf", 2},             {"酒店.pdf", 1},               {"MY_FOLIO.PDF", 1},
      {"Flight_Itinerary.pdf", 7},     {"itinerary.pdf", 9},          {"repair itinerary.pdf", 7},
      {"网约车发票.pdf", 3},           {"网约车-行程单.pdf", 4},      {"出租车票.jpg", 5},
      {"高铁.pdf", 6},                 {"过路费.pdf", 8},             {"random.pdf", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ticket_type_by_filename(c.name), c.kind) << c.name;
}

TEST(FileKind, InvoiceOrItinerary) {
  // 发票 wins when 行程单 is there too.
  EXPECT_EQ(classify_invoice_or_itinerary_name("滴滴行程单发票.pdf"), std::optional<TicketFileKind>(3));
  EXPECT_EQ(classify_invoice_or_itinerary_name("abcfp.pdf"), std::optional<TicketFileKind>(3));
  EXPECT_EQ(classify_invoice_or_itinerary_name("滴滴行程单.pdf"), std::optional<TicketFileKind>(4));
  EXPECT_EQ(classify_invoice_or_itinerary_name("Trip.pdf"), std::optional<TicketFileKind>(4));
  EXPECT_EQ(classify_invoice_or_itinerary_name("scan.pdf"), std::nullopt);
}

TEST(FileKind, TicketTypeCodes) {
  EXPECT_EQ(ticket_type_code_of_kind(0), "hotel_invoice");
  EXPECT_EQ(ticket_type_code_of_kind(8), "toll_invoice");
  EXPECT_EQ(ticket_type_code_of_kind(9), "other");
  // An out-of-range kind gets the fallback code.
  EXPECT_EQ(ticket_type_code_of_kind(200), "other");
}

}  // namespace
}  // namespace kvr::ticket_classifier
