/*
 * Checks the texts that build_ticket_documents makes from a ticket's kind, name, optional OCR text
 * and structured facts. The cases go through docs, which flattens the result to pairs of type and
 * content, so the order of the documents is compared along with their wording.
 */
#include "ai/document.h"

#include <gtest/gtest.h>

namespace kvr::ai {
namespace {

std::vector<std::pair<std::string, std::string>> docs(std::string_view kind, const std::optional<std::string>& ocr,
                                                      const TicketFacts& facts = {}) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : build_ticket_documents("t1", kind, "票名", ocr, facts)) {
    EXPECT_EQ(d.ticket_record_id, "t1");
    out.emplace_back(d.doc_type, d.content);
  }
  return out;
}
using Docs = std::vector<std::pair<std::string, std::string>>;

TEST(TicketDocuments, UnknownKindsAndMissingFacts) {
  EXPECT_EQ(docs("出租车票", "ocr"), (Docs{{"出租车票", "票据：票名"}}));
  // Without OCR text there is no OCR document, while the empty string further down still yields
  // one with an empty body.
  EXPECT_EQ(docs("hotel_invoice", std::nullopt), (Docs{{"hotel_invoice_summary", "酒店发票，票据名称：票名"}}));
  TicketFacts f;
  // A missing hotel name prints as 未知, but an empty amount is kept as it is and leaves a bare 元.
  f.hotel_invoice = HotelInvoiceFacts{std::nullopt, "2024-03-05", "", "某公司"};
  EXPECT_EQ(docs("hotel_invoice", "", f),
            (Docs{{"hotel_invoice_summary", "酒店发票，酒店名称：未知，开票日期：2024-03-05，总金额：元，购买方：某公司"},
                  {"hotel_invoice_ocr", "酒店发票OCR："}}));
}

TEST(TicketDocuments, FlightAndRideHailing) {
  TicketFacts f;
  // The last field is all blanks, so the summary ends at the amount; with text in it, the next
  // check expects the trimmed name.
  f.flight = FlightFacts{"CA", "1501", "北京", "上海", "2024-05-01", "王五", "1180.00", "   "};
  EXPECT_EQ(docs("flight_ticket", std::nullopt, f),
            (Docs{{"flight_ticket_summary", "机票，航空公司：CA1501，航线：北京→上海，出发日期：2024-05-01，乘客：王五，金额：1180.00元"}}));
  f.flight->description = " 某某航空服务公司 ";
  EXPECT_TRUE(docs("flight_ticket", std::nullopt, f)[0].second.ends_with("金额：1180.00元，填开单位：某某航空服务公司"));

  TicketFacts r;
  r.ride_itinerary = RideHailingItineraryFacts{"滴滴", "快车", "2024-05-01 08:00", std::nullopt, "A", "B", "12.3", "35.00"};
  r.ride_invoice = RideHailingInvoiceFacts{"滴滴出行", "2024-05-02", "35.00"};
  EXPECT_EQ(docs("ride_hailing", "x", r),
            (Docs{{"ride_hailing_itinerary_summary",
                   "网约车行程单，平台：滴滴，车型：快车，上车时间：2024-05-01 08:00，城市：未知，路线：A→B，里程：12.3公里，金额：35.00元"},
                  {"ride_hailing_invoice_summary", "网约车发票，销售方：滴滴出行，开票日期：2024-05-02，总金额：35.00元"},
                  {"ride_hailing_ocr", "网约车OCR：x"}}));
  EXPECT_EQ(docs("ride_hailing", std::nullopt), (Docs{{"ride_hailing", "网约车票据：票名"}}));
}

TEST(TicketDocuments, LineScans) {
  EXPECT_EQ(docs("train_ticket", "乘客姓名: 张三\r\n出发站: 北京南\n到达站:上海虹桥\n车次: G1\n日期: 2024-05-01\n车票金额:￥56.5元")[0].second,
            "火车票，乘客：张三，出发站：北京南，到达站：上海虹桥，车次：G1，出发日期：2024-05-01，金额：56.5元");
  // Unlike the case above, the amount has no currency sign, and it is then reported as unknown.
  EXPECT_EQ(docs("train_ticket", "车票金额:56.5元")[0].second,
            "火车票，乘客：未知，出发站：未知，到达站：未知，车次：未知，出发日期：未知，金额：未知元");
  EXPECT_EQ(docs("train_ticket", std::nullopt), (Docs{{"train_ticket", "火车票：票名"}}));
  // An empty date after its label stays empty, whereas an empty amount becomes 未知.
  EXPECT_EQ(docs("catering", "开票日期:\n总金额:"),
            (Docs{{"catering_summary", "餐饮发票，开票日期：，金额：未知元"}, {"catering_ocr", "餐饮发票OCR：开票日期:\n总金额:"}}));
  // The amount comes from the figure after （小写）, and the label's colon may be full-width or ASCII.
  EXPECT_EQ(docs("toll_invoice", "销售方名称：某高速\n价税合计（大写）壹佰元整（小写）¥100.00\n入口：甲站\n出口:")[0].second,
            "路桥费发票，销售方：某高速，开票日期：未知，金额：100.00元，入口：甲站，出口：未知");
  EXPECT_EQ(docs("toll_invoice", "")[1], (std::pair<std::string, std::string>{"toll_invoice_ocr", "路桥费OCR："}));
}

}  // namespace
}  // namespace kvr::ai
