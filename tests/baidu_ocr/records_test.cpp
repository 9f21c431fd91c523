/*
 * Checks, without any network, the steps on either side of a recogniser call: form encoding before
 * it, and JSON reading and text rendering after it. A reader turns a body into a record of
 * optional fields or an error string, and a renderer prints the fields that are present in a fixed
 * order. Refund detection then works on rendered text, so its labels must match what the train
 * renderer writes. Many expectations pin exact error wording and field order, so renaming or
 * reordering record fields shows up here.
 */
#include "baidu_ocr/air_ticket.h"
#include "baidu_ocr/form.h"
#include "baidu_ocr/general_text.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/train_ticket.h"
#include "baidu_ocr/transport_receipts.h"
#include "baidu_ocr/vat_invoice.h"

#include <gtest/gtest.h>

namespace kvr::baidu_ocr {
namespace {

// A successful result counts as a mismatch, so a case also fails when bad input is accepted. The
// text may appear anywhere in the error.
bool fails_with(const auto& result, std::string_view part) {
  return !result && result.error().find(part) != std::string::npos;
}

TEST(OcrReaders, GeneralTextReply) {
  // The stated count of 9 is not compared with the two lines present. A missing log_id reads as 0,
  // and a null location as absent.
  auto ok = read_baidu_ocr_result({200, R"({"words_result":[{"words":"a"},{"words":"","location":null}],"words_result_num":9})"});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->log_id, 0u);
  EXPECT_EQ(ok->words_result.size(), 2u);
  EXPECT_FALSE(ok->words_result[1].location);
  struct Case {
    const char* body;
    const char* error_part;
  };
  // A location may be left out, but once given it must be complete. A blank body is an error, as
  // is text after the closing brace, and the count cannot be negative.
  const Case bad[] = {
      {R"({"error_code":110,"error_msg":"Access token invalid","log_id":1})", "missing field `words_result`"},
      {R"({"words_result":[{"words":"a","location":{"left":1,"top":2,"width":3}}],"words_result_num":1})",
       "missing field `height`"},
      {"   ", "EOF"},
      {R"({"words_result":[],"words_result_num":0} x)", "trailing characters"},
      {R"({"words_result":[],"words_result_num":-1})", "invalid value"},
  };
  for (const auto& c : bad) EXPECT_TRUE(fails_with(read_baidu_ocr_result({200, c.body}), c.error_part)) << c.body;
}

TEST(OcrReaders, TypedRecordsFollowTheReadingRules) {
  // No field is required, so an empty object is a valid record.
  EXPECT_TRUE(parse_toll_invoice_result("{}").has_value());
  // An empty string stays a present value while null becomes absent, a difference the renderers
  // depend on. Unknown keys such as "extra" are skipped whatever they hold.
  auto toll = parse_toll_invoice_result(
      R"({"words_result":{"entrance":"","exit":null,"extra":{"a":[1]}},"log_id":123,"error_code":17})");
  ASSERT_TRUE(toll) << toll.error();
  EXPECT_EQ(toll->words_result->entrance, "");
  EXPECT_FALSE(toll->words_result->exit);
  EXPECT_EQ(toll->error_code, 17);
  // A record may also arrive as an array, filled in declaration order: the third entry becomes
  // invoice_date and the fields past the end stay unset.
  auto positional = parse_toll_invoice_result(R"({"words_result":["c","n","d"]})");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->words_result->invoice_date, "d");
  EXPECT_FALSE(positional->words_result->entrance);
  // Pins the declaration order of the taxi fields, with price sixth and mileage seventh. Moving a
  // field would silently shift values in array replies.
  auto taxi = parse_taxi_receipt_result(R"({"words_result":["1","2","3","4","5","6","7","8","9","10"]})");
  ASSERT_TRUE(taxi) << taxi.error();
  EXPECT_EQ(taxi->words_result->price, "6");
  EXPECT_EQ(taxi->words_result->mileage, "7");
  struct Case {
    std::string body;
    const char* error_part;
  };
  // Numbers are never turned into strings. The two large values lie just outside their ranges:
  // 4294967296 is 2^32, one past an unsigned 32-bit maximum, and 2147483648 is 2^31, one past a
  // signed one. 2.0 is refused as a type although it is whole, and a ninth array entry is more
  // than the toll record takes.
  const Case bad[] = {
      {R"({"words_result":{"total_amount":25}})", "expected a string"},
      {R"({"words_result_num":4294967296})", "invalid value"},
      {R"({"words_result_num":2.0})", "invalid type"},
      {R"({"error_code":2147483648})", "invalid value"},
      {R"({"words_result":{"exit":"a","exit":"b"}})", "duplicate field `exit`"},
      {R"({"words_result":["1","2","3","4","5","6","7","8","9"]})", "trailing characters"},
      {R"({"words_result":"x"})", "struct TollInvoiceWords"},
      {R"("x")", "struct TollInvoiceResult"},
      {R"({} x)", "trailing characters"},
  };
  for (const auto& c : bad) EXPECT_TRUE(fails_with(parse_toll_invoice_result(c.body), c.error_part)) << c.body;
  EXPECT_TRUE(fails_with(parse_taxi_receipt_result(R"({"words_result":{"mileage":12.3}})"), "expected a string"));
  EXPECT_TRUE(fails_with(parse_ride_itinerary_result(R"({"words_result":{"order_id":"a","order_id":"b"}})"),
                         "duplicate field `order_id`"));
  // Key names are case-sensitive: "Order_Id" is treated as unknown and leaves order_id unset.
  auto ride = parse_ride_itinerary_result(R"({"words_result":{"Order_Id":"x","list":[1,2],"destination":""}})");
  ASSERT_TRUE(ride);
  EXPECT_FALSE(ride->words_result->order_id);
  EXPECT_EQ(ride->words_result->destination, "");
}

TEST(OcrReaders, SecondSpellings) {
  // RefundFlag is an accepted spelling of refund_flag. REFUND_FLAG neither replaces its value nor
  // counts as a duplicate, and whitespace around the document is allowed.
  auto train = parse_train_ticket_reply(R"(  {"words_result":{"RefundFlag":"1","REFUND_FLAG":"x"}}  )");
  ASSERT_TRUE(train) << train.error();
  EXPECT_EQ(train->words_result->refund_flag, "1");
  // Two accepted spellings fill the same field, so having both is a duplicate, reported under the
  // main name. This prefix differs from the one for text that is not JSON at all, checked next.
  EXPECT_TRUE(fails_with(parse_train_ticket_reply(R"({"words_result":{"refund_flag":"1","Refund_flag":"0"}})"),
                         "解析火车票识别响应失败: duplicate field `refund_flag`"));
  EXPECT_TRUE(fails_with(parse_train_ticket_reply("not json"), "解析火车票识别响应JSON失败: "));
  // Here issued_date and dev_fund are read into issue_date and caac_development_fund.
  auto air = parse_air_ticket_result(R"({"words_result":{"issued_date":"2024-03-01","dev_fund":"50"}})");
  ASSERT_TRUE(air) << air.error();
  EXPECT_EQ(air->words_result->issue_date, "2024-03-01");
  EXPECT_EQ(air->words_result->caac_development_fund, "50");
  EXPECT_TRUE(fails_with(parse_air_ticket_result(R"({"words_result":{"issue_date":"a","issued_date":"b"}})"),
                         "duplicate field"));
  EXPECT_TRUE(fails_with(parse_air_ticket_result(R"({"words_result":{"fare":100}})"), "expected a string"));
}

TEST(OcrRenderers, VatInvoice) {
  // The input names the number first, yet the code is printed first: the renderer's order is its
  // own, not the reply's.
  auto two = parse_vat_invoice_result(R"({"words_result":{"InvoiceNum":"2","InvoiceCode":"1"}})");
  EXPECT_EQ(format_vat_goods_lines(*two), "发票代码: 1\n发票号码: 2");
  EXPECT_EQ(format_vat_goods_lines(*parse_vat_invoice_result(R"({"words_result":null,"error_msg":"x"})")), "");
  auto goods = parse_vat_invoice_result(
      R"({"words_result":{"InvoiceType":"t","Remarks":"","PurchaserName":"买","SellerName":"卖","AmountInFiguers":"9",)"
      R"("CommodityName":[{"word":"*住宿*房费","row":"1"},{"row":"2"},{"word":null}],"CommodityAmount":[{"word":"8"}]}})");
  ASSERT_TRUE(goods) << goods.error();
  // An empty remark still prints its label, while the invoice type is not printed. Of the three
  // goods entries only the first has a word, so there is one detail line, and the amounts column
  // is left out.
  EXPECT_EQ(format_vat_goods_lines(*goods),
            "购买方名称: 买\n销售方名称: 卖\n价税合计(小写): 9\n备注: \n货物/服务明细:\n  - *住宿*房费");
  EXPECT_TRUE(fails_with(parse_vat_invoice_result(R"({"words_result":{"CommodityName":"x"}})"), "invalid type"));
  EXPECT_TRUE(fails_with(parse_vat_invoice_result(R"({"words_result":{"InvoiceNum":1}})"), "expected a string"));
}

TEST(OcrRenderers, AirTicket) {
  auto r = parse_air_ticket_result(
      R"({"words_result":{"name":"","flight":"CA1","total":"1000.00","ticket_rates":"990.00",)"
      R"("reference_number":" 1234567890 ","serial_number":"12345678901","insurance":"20"}})");
  ASSERT_TRUE(r);
  // When total is present it supplies both amount lines and ticket_rates is ignored. The reference
  // number is trimmed to ten digits and preferred over the serial number. Insurance is not
  // printed, but the empty name keeps its label.
  EXPECT_EQ(render_air_ticket_ocr_text(*r), "乘客姓名: \n航班号: CA1\n合计: CNY 1000.00\n总计: 1000.00\n发票号码: 1234567890");
  auto serial = parse_air_ticket_result(R"({"words_result":{"ticket_rates":"990.00","reference_number":"123456789","serial_number":"12345678901"}})");
  // Without total, ticket_rates fills both amount lines. The nine-digit reference is passed over,
  // so the eleven-digit serial number becomes the invoice number.
  EXPECT_EQ(render_air_ticket_ocr_text(*serial), "合计: CNY 990.00\n总计: 990.00\n发票号码: 12345678901");
  auto none = parse_air_ticket_result(R"({"words_result":{"reference_number":"１２３４５６７８９０１"}})");
  // Full-width digits do not count as digits here, so no invoice number is printed.
  EXPECT_EQ(render_air_ticket_ocr_text(*none), "");
  // A recognised signature beats the extension. Otherwise "pdf" in any case means PDF, and
  // everything else, including no extension, means image. "%PD" is too short to be a signature, so
  // its jpg extension decides.
  EXPECT_EQ(detect_ocr_input_kind("%PDF-1.7", "png"), InputKind::Pdf);
  EXPECT_EQ(detect_ocr_input_kind("\x89PNG\r\n", "pdf"), InputKind::Image);
  EXPECT_EQ(detect_ocr_input_kind("abcd", "PDF"), InputKind::Pdf);
  EXPECT_EQ(detect_ocr_input_kind("abcd", std::nullopt), InputKind::Image);
  EXPECT_EQ(detect_ocr_input_kind("abcd", ""), InputKind::Image);
  EXPECT_EQ(detect_ocr_input_kind("\xFF\xD8\xFF", "pdf"), InputKind::Image);
  EXPECT_EQ(detect_ocr_input_kind("%PD", "jpg"), InputKind::Image);
  EXPECT_EQ(detect_ocr_input_kind("", "pdf"), InputKind::Pdf);
}

TEST(OcrRenderers, TransportReceiptsAndTrain) {
  auto toll = parse_toll_invoice_result(
      R"({"words_result":{"invoice_code":"1","invoice_num":"2","invoice_date":"3","entrance":"4","exit":"5",)"
      R"("total_amount":"6","vehicle_type":"7","vehicle_plate":"8"}})");
  EXPECT_EQ(render_toll_invoice_ocr_text(*toll), "发票代码: 1\n发票号码: 2\n开票日期: 3\n入口站: 4\n出口站: 5\n金额: 6\n车辆类型: 7\n车牌号: 8");
  auto taxi = parse_taxi_receipt_result(R"({"words_result":{"price":"45.60","total_fare":"a\nb"}})");
  // A newline inside a value is passed through unchanged, so a single field can span two output
  // lines.
  EXPECT_EQ(render_taxi_receipt_ocr_text(*taxi), "金额: 45.60\n总金额: a\nb");
  auto ride = parse_ride_itinerary_result(R"({"words_result":{"distance":"15","total_amount":"58"}})");
  EXPECT_EQ(render_ride_itinerary_ocr_text(*ride), "里程: 15\n总金额: 58");
  EXPECT_EQ(render_ride_itinerary_ocr_text(*parse_ride_itinerary_result(R"({"words_result":null})")), "");
  auto train = parse_train_ticket_reply(
      R"({"words_result":{"fare":"10","refund_flag":"1","train_num":"G1","ticket_rates":"20","price":"30"}})");
  // fare and ticket_rates share one label and each prints its own line. The refund flag "1" is
  // written out as 已退票.
  EXPECT_EQ(render_train_ticket_ocr_text(*train), "车票金额: 10\n退票标识: 已退票\n车次: G1\n车票金额: 20\n票价: 30");
  auto blank = parse_train_ticket_reply(R"({"words_result":{"refund_flag":"  "}})");
  // A flag of only spaces prints no line at all, unlike an empty name on an air ticket.
  EXPECT_EQ(render_train_ticket_ocr_text(*blank), "");
}

TEST(TrainRefundStatus, Detection) {
  struct Case {
    const char* text;
    std::optional<std::string> status;
  };
  // A label with a colon and a value is read as a flag: 1, yes and true mean refunded, 0 and false
  // mean normal, and 否 is returned as it stands. Keywords can outrank a flag, so 改签 wins over "0",
  // and 差额退票 wins over 改签. Without the colon only the keyword 退票 is seen. Refund fees and 不退票 do
  // not count, but 不可退票 does. With several labels the empty one is skipped and the first value, 1,
  // decides. The last case is whitespace only, including an ideographic space.
  const Case cases[] = {
      {"退票标识：1", "已退票"},
      {"退票标识: YES", "已退票"},
      {"退票标识:true", "已退票"},
      {"退票标识: 0", "正常"},
      {"退票标识：FALSE", "正常"},
      {"退票标识: 否", "否"},
      {"退票标识: 非退票", "正常"},
      {"不可改签\n退票标识: 0", "改签"},
      {"改签 差额退票", "差额退票"},
      {"退票标识", "退票"},
      {"退票标识 1", "退票"},
      {"退票费: 5.00元", std::nullopt},
      {"含退票手续费", std::nullopt},
      {"不退票", std::nullopt},
      {"不可退票", "退票"},
      {"退票标识:\n退票标识: 1\n退票标识: 0", "已退票"},
      {" \xE3\x80\x80\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_train_refund_status(c.text), c.status) << c.text;
  // Ties the two halves together: the line rendered for flag "0" must be one the detector can read
  // back.
  auto train = parse_train_ticket_reply(R"({"words_result":{"refund_flag":"0","train_num":"G1"}})");
  EXPECT_EQ(detect_train_refund_status(render_train_ticket_ocr_text(*train)), "正常");
}

TEST(OcrForms, EncodingAndCharges) {
  // A space becomes "+", so a real "+" must become %2B. The Chinese character is escaped as its
  // three UTF-8 bytes, and the pairs keep their order.
  EXPECT_EQ(encode_form({{"pdf_file", "a+b/c=="}, {"x y", "中"}}), "pdf_file=a%2Bb%2Fc%3D%3D&x+y=%E4%B8%AD");
  // A type local to this test is enough, because the serializer only needs these three members.
  struct Charge {
    std::optional<std::string> date, description, amount;
  };
  // An unset member is written as null instead of being dropped, so every object has the same
  // keys. Quotes and newlines are escaped, while Chinese text stays as it is.
  EXPECT_EQ(serialize_charge_items(std::vector<Charge>{{"2024-03-01", "房费 \"豪华\"\n", "880.00"}, {{}, {}, "1"}}),
            R"([{"date":"2024-03-01","description":"房费 \"豪华\"\n","amount":"880.00"},{"date":null,"description":null,"amount":"1"}])");
}

}  // namespace
}  // namespace kvr::baidu_ocr
