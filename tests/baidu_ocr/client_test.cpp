/*
 * Runs the OCR client against a fake service that records requests, and checks both the returned
 * text and what went over the wire. A call takes one path: settings and keys are checked, the file
 * is read and its kind decided, a token is fetched or reused, then one recogniser is called and
 * its reply rendered. Tests script the fake with set_token_reply and set_reply before calling,
 * then inspect its recorded requests. The token cache belongs to a client, so the number of
 * clients a test builds decides how many token requests it should see.
 */
#include "baidu_ocr/air_ticket.h"
#include "baidu_ocr/client.h"
#include "baidu_ocr/general_text.h"
#include "baidu_ocr/recognize_file.h"
#include "baidu_ocr/vat_invoice.h"
#include "logger/logger.h"
#include "support/ocr_fake.h"
#include "util/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <random>

namespace kvr::baidu_ocr {
namespace {

using test::OcrFake;
using namespace std::chrono_literals;

// The leading %PDF is what gets these bytes sent as pdf_file, even under a .jpg name. Neither
// sample contains a NUL, so passing it as a C string keeps its full length.
constexpr const char* kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj <<>> endobj\ntrailer<<>>\n%%EOF\n";
// A JPEG signature, then bytes whose Base64 holds "+", "/" and "=".
constexpr const char* kJpeg = "\xFF\xD8\xFF\xFB\xFF\xBFx";

// gtest builds a new fixture for each test, so scripted replies, request counts and files do not
// leak from one test into the next.
class OcrClientTest : public ::testing::Test {
 protected:
  // Two random draws go into the directory name so that test processes running side by side do not
  // share files.
  OcrClientTest() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("kvr_ocr_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~OcrClientTest() override { std::filesystem::remove_all(dir_); }

  // Each call gives a client with an empty token cache. The keys deliberately hold "&", "=", "/",
  // "+" and a space, characters that change meaning in a URL unless they are encoded.
  BaiduOcrClient client(BaiduOcrSettings s = {}) {
    // This overrides any base_url in the settings passed in. A test that needs another address
    // must construct BaiduOcrClient itself.
    s.base_url = fake_.base_url();
    return BaiduOcrClient("api&key=1", "se cret/+", std::move(s));
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned. Binary mode keeps the newlines in kPdf unchanged, and reusing a
  // name replaces the earlier file.
  std::filesystem::path file(const std::string& name, std::string_view content) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }

  OcrFake fake_;
  std::filesystem::path dir_;
};

TEST_F(OcrClientTest, TokenIsReusedWhileFreshAndKeysTravelEncoded) {
  auto c = client();
  auto first = baidu_ocr_access_token(c);
  auto second = baidu_ocr_access_token(c);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "fake-token-1");
  EXPECT_EQ(second, first);
  // Stops the test here if the count is wrong, since the next line reads the first request.
  ASSERT_EQ(fake_.token_requests(), 1);
  const auto req = fake_.requests().at(0);
  // The fake's query map holds decoded values. Sent raw, "api&key=1" would split at the "&" and
  // arrive as client_id "api" plus a separate parameter named key.
  EXPECT_EQ(req.query.at("grant_type"), "client_credentials");
  EXPECT_EQ(req.query.at("client_id"), "api&key=1");
  EXPECT_EQ(req.query.at("client_secret"), "se cret/+");
  EXPECT_EQ(req.raw_body, "");
  EXPECT_EQ(req.content_type, "");

  // A lifetime within the refresh margin is stale at once.
  fake_.set_token_reply({200, R"({"access_token":"short","expires_in":300})"});
  auto d = client();
  // Both replies carry the same token text, so only the counter can show that nothing was reused:
  // one request from the first client plus two from this one makes 3.
  EXPECT_EQ(baidu_ocr_access_token(d), "short");
  EXPECT_EQ(baidu_ocr_access_token(d), "short");
  EXPECT_EQ(fake_.token_requests(), 3);
}

TEST_F(OcrClientTest, TokenFailures) {
  struct Case {
    OcrFake::Reply reply;
    std::string error;
  };
  // The HTTP status is not what decides here: the 401 fails because its body does not parse as a
  // token reply. An error field wins even when a token is present, and its description prints as
  // Some("...") with inner quotes escaped, or as None. A negative or fractional lifetime is a
  // parse failure.
  const Case cases[] = {
      {{401, R"({"error":"invalid_client","error_description":"unknown client id"})"}, "解析百度OCR令牌响应失败: "},
      {{200, R"({"access_token":"t","expires_in":10,"error":"invalid_client","error_description":"bad \"id\""})"},
       R"(百度OCR认证失败: invalid_client - Some("bad \"id\""))"},
      {{200, R"({"access_token":"t","expires_in":10,"error":"x"})"}, "百度OCR认证失败: x - None"},
      {{200, R"({"access_token":"t","expires_in":-5})"}, "解析百度OCR令牌响应失败: "},
      {{200, R"({"access_token":"t","expires_in":1.5})"}, "解析百度OCR令牌响应失败: "},
  };
  for (const auto& tc : cases) {
    fake_.set_token_reply(tc.reply);
    // A new client for each case, so a token cached earlier cannot hide the failure being tested.
    auto c = client();
    auto r = baidu_ocr_access_token(c);
    ASSERT_FALSE(r) << tc.reply.body;
    // Only the prefix is compared, because in the parse cases the parser's own detail follows it.
    EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
    EXPECT_FALSE(c.cached_access_token());
  }
  // The counterpart of the 401 case: a well-formed token body is accepted even with status 500.
  fake_.set_token_reply({500, R"({"access_token":"from-500","expires_in":3600})"});
  auto c = client();
  EXPECT_EQ(baidu_ocr_access_token(c), "from-500");
}

TEST_F(OcrClientTest, StalledOrUnreachableServiceNamesNoSecret) {
  fake_.set_token_reply({200, R"({"access_token":"t","expires_in":3600})", 5s});
  // The reply is held back 5 s against a 300 ms limit, so the client must give up first.
  auto c = client({.request_timeout = 300ms});
  auto r = baidu_ocr_access_token(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("获取百度OCR访问令牌失败: ")) << r.error();
  // These fragments cover the raw keys, the secret with its space encoded as "+", and the
  // parameter names that would appear if the request URL were quoted in the error.
  for (std::string_view secret : {"api&key", "se cret", "se+cret", "client_secret", "access_token"})
    EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();

  // Port 1 on the loopback address normally has no listener, so the connection is refused rather
  // than timing out. It is built directly because client() would replace the address.
  BaiduOcrClient closed("k", "s", {.base_url = "http://127.0.0.1:1", .request_timeout = 2s});
  auto refused = baidu_ocr_access_token(closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("获取百度OCR访问令牌失败: ")) << refused.error();

  // A stalled recogniser: the call-failure text, without the token.
  fake_.set_token_reply({200, R"({"access_token":"tok-secret","expires_in":3600})"});
  // The token reply set just above has no delay, so the time limit is hit in the recogniser call
  // and not while fetching the token.
  fake_.set_reply("taxi_receipt", {200, "{}", 5s});
  auto t = client({.request_timeout = 300ms});
  auto stalled = baidu_ocr_recognize_file(t, file("taxi.pdf", kPdf), TicketType::TaxiReceipt);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("调用出租车票识别API失败: ")) << stalled.error();
  // The token travels in the recogniser's query string, so an error that quoted the URL would
  // expose it.
  EXPECT_EQ(stalled.error().find("tok-secret"), std::string::npos);
}

TEST_F(OcrClientTest, EachTicketTypeGoesToItsRecogniser) {
  struct Case {
    TicketType type;
    const char* name;
    const char* content;
    const char* recogniser;
    const char* field;
  };
  // The bytes, not the name, choose between image and pdf_file: the train ticket is called a.jpg
  // but holds a PDF. Upper-case extensions are accepted, and the flight itinerary takes a .txt
  // name when the content is a JPEG. Keep a JPEG case in the second row, because the
  // percent-encoding check below reads request 1.
  const Case cases[] = {
      {TicketType::HotelInvoice, "a.pdf", kPdf, "vat_invoice", "pdf_file"},
      {TicketType::DiningInvoice, "a.jpg", kJpeg, "vat_invoice", "image"},
      {TicketType::HotelFolio, "a.pdf", kPdf, "general_basic", "pdf_file"},
      {TicketType::Other, "a.png", kJpeg, "accurate_basic", "image"},
      {TicketType::RideHailingItinerary, "a.pdf", kPdf, "online_taxi_itinerary", "pdf_file"},
      {TicketType::TaxiReceipt, "a.JPG", kJpeg, "taxi_receipt", "image"},
      {TicketType::TrainTicket, "a.jpg", kPdf, "train_ticket", "pdf_file"},  // the signature decides
      {TicketType::FlightItinerary, "a.txt", kJpeg, "air_ticket", "image"},
      {TicketType::FlightItinerary, "a.pdf", kPdf, "air_ticket", "pdf_file"},
  };
  auto c = client();  // one client for the batch: one token for every file
  for (const auto& tc : cases) {
    // Comparing the count before and after shows that each file causes exactly one recogniser
    // call, with no retry or second recogniser.
    const auto before = fake_.recogniser_requests().size();
    auto text = baidu_ocr_recognize_file(c, file(tc.name, tc.content), tc.type);
    ASSERT_TRUE(text) << tc.recogniser << ": " << text.error();
    EXPECT_FALSE(text->empty()) << tc.recogniser;
    // Keep this copy in a named variable: req refers to an element inside it.
    const auto reqs = fake_.recogniser_requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.recogniser, tc.recogniser);
    EXPECT_EQ(req.query.at("access_token"), "fake-token-1");
    EXPECT_EQ(req.content_type, "application/x-www-form-urlencoded");
    ASSERT_FALSE(req.form.empty());
    EXPECT_EQ(req.form[0].first, tc.field) << tc.recogniser;
    EXPECT_EQ(util::base64_decode(req.form[0].second), std::string(tc.content)) << tc.recogniser;
    if (std::string_view(tc.recogniser) == "general_basic") {
      // The file value is copied from the request, since it was already checked above. What this
      // compares is the set of options and their order.
      const std::vector<std::pair<std::string, std::string>> expected = {
          {"pdf_file", req.form[0].second}, {"language_type", "CHN_ENG"}, {"detect_direction", "true"},
          {"detect_language", "true"},      {"paragraph", "true"},        {"probability", "true"}};
      EXPECT_EQ(req.form, expected);
    } else {
      EXPECT_EQ(req.form.size(), 1u) << tc.recogniser;
    }
  }
  // The Base64 "+", "/" and "=" travel percent-encoded.
  const auto jpeg_req = fake_.recogniser_requests().at(1);
  // kJpeg encodes to "/9j/+/+/eA==". In a form body a bare "+" would be read back as a space and
  // corrupt the image, so it must appear as %2B and the padding as %3D.
  EXPECT_NE(jpeg_req.raw_body.find("%2B"), std::string::npos);
  EXPECT_NE(jpeg_req.raw_body.find("%3D"), std::string::npos);
  // Nine files went through one client, so a single token request served them all.
  EXPECT_EQ(fake_.token_requests(), 1);

  // Pins the complete text: one label and value per line in a fixed order, with no newline at the
  // end.
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("toll.pdf", kPdf), TicketType::TollInvoice),
            "发票代码: 031001900111\n发票号码: 00123456\n开票日期: 2024-03-01\n入口站: 莘庄\n出口站: 嘉定\n金额: 25.00\n"
            "车辆类型: 一型客车\n车牌号: 沪A12345");
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("folio.png", kJpeg), TicketType::HotelFolio), "客人姓名 张三");
}

TEST_F(OcrClientTest, FilesRefusedBeforeAnythingIsSent) {
  auto c = client();
  const std::string suffix = "（图片类型请使用 jpg/png 等，PDF 请使用 .pdf 扩展名）";
  // The extension here is an accepted one, but the bytes are a JPEG, so the mismatch is refused
  // and the message names the extension.
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("jpeg.pdf", kJpeg), TicketType::HotelInvoice).error(),
            "不支持的文件格式: pdf" + suffix);
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("a.jfif", kJpeg), TicketType::Other).error(),
            "不支持的文件格式: jfif" + suffix);
  // A name that is only a dot and letters counts as having no extension, so the message shows
  // nothing after the colon, just as for "noext".
  EXPECT_EQ(baidu_ocr_recognize_file(c, file(".pdf", "plain"), TicketType::Other).error(),
            "不支持的文件格式: " + suffix);
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("noext", "plain"), TicketType::TollInvoice).error(),
            "不支持的文件格式: " + suffix);
  auto missing = baidu_ocr_recognize_file(c, dir_ / "missing.pdf", TicketType::Other);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取文件失败: ")) << missing.error();
  // The fake records token requests too, so an empty list means the refusals came before any
  // authentication.
  EXPECT_TRUE(fake_.requests().empty());
  // Only the part after the last dot counts, and it is lowercased: "dir/a.b.PDF" gives "pdf". A
  // trailing dot or ".." gives an empty extension.
  EXPECT_EQ(ocr_file_extension("dir/a.b.PDF"), "pdf");
  EXPECT_EQ(ocr_file_extension("dir/name."), "");
  EXPECT_EQ(ocr_file_extension(".."), "");
}

// The switch has to hold for the direct recogniser calls as well as for the file entry point, and
// it also stops the token request.
TEST_F(OcrClientTest, SwitchedOffSendsNothing) {
  auto c = client({.enabled = false});
  EXPECT_EQ(baidu_ocr_recognize_file(c, file("a.pdf", kPdf), TicketType::HotelInvoice).error(), kOcrDisabledText);
  EXPECT_EQ(baidu_ocr_general_basic(c, kPdf).error(), kOcrDisabledText);
  EXPECT_EQ(baidu_ocr_air_ticket(c, kPdf, "pdf").error(), kOcrDisabledText);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(OcrClientTest, WithoutBothKeysNothingIsSent) {
  // One key without the other is not enough, and a key made only of whitespace counts as missing.
  const std::pair<std::string, std::string> kKeys[] = {{"", ""}, {"key", ""}, {"", "secret"}, {" ", "\t"}};
  for (const auto& [api_key, secret_key] : kKeys) {
    SCOPED_TRACE(api_key + "|" + secret_key);
    BaiduOcrClient c(api_key, secret_key, {.base_url = fake_.base_url()});
    EXPECT_EQ(baidu_ocr_access_token(c).error(), kOcrNotConfiguredText);
    EXPECT_EQ(baidu_ocr_recognize_file(c, file("a.pdf", kPdf), TicketType::HotelInvoice).error(),
              kOcrNotConfiguredText);
    EXPECT_EQ(baidu_ocr_general_basic(c, kPdf).error(), kOcrNotConfiguredText);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(OcrClientTest, ServiceAndReplyErrors) {
  struct Case {
    const char* recogniser;
    TicketType type;
    OcrFake::Reply reply;
    std::string error;
  };
  // The presence of error_code makes a reply an error, whatever its value: 0 is reported too. A
  // missing error_msg leaves the text after the colon empty. For general_basic the record is
  // parsed first, so code 110 without words_result becomes a parse failure, while code 17 beside
  // an empty list is an API error. The VAT recogniser reports a 500 with its body before parsing,
  // whereas the air ticket one tries to parse a 502.
  const Case cases[] = {
      {"taxi_receipt", TicketType::TaxiReceipt, {200, R"({"error_code":0,"error_msg":"ok?"})"}, "出租车票识别API错误 0: ok?"},
      {"online_taxi_itinerary", TicketType::RideHailingItinerary, {200, R"({"error_code":-3})"}, "网约车行程单识别API错误 -3: "},
      {"toll_invoice", TicketType::TollInvoice, {500, R"({"words_result":{}})"}, ""},
      {"toll_invoice", TicketType::TollInvoice, {200, R"({"words_result":{"exit":1}})"}, "解析过路过桥费发票识别响应失败: invalid type"},
      {"general_basic", TicketType::HotelFolio, {200, R"({"error_code":110,"error_msg":"Access token invalid"})"},
       "解析通用文字识别响应失败: missing field `words_result`"},
      {"general_basic", TicketType::Other, {200, R"({"words_result":[],"words_result_num":0,"error_code":17,"error_msg":"limit"})"},
       "通用文字识别API错误 17: limit"},
      {"train_ticket", TicketType::TrainTicket, {200, "<html>"}, "解析火车票识别响应JSON失败: "},
      {"train_ticket", TicketType::TrainTicket, {200, R"({"error_code":282000,"error_msg":"internal error"})"},
       "火车票识别API错误 282000: internal error"},
      {"vat_invoice", TicketType::HotelInvoice, {500, R"({"error_code":1})"},
       R"(增值税发票识别API返回错误状态码 500 Internal Server Error: {"error_code":1})"},
      {"vat_invoice", TicketType::HotelInvoice, {200, "not json"}, "解析增值税发票识别响应失败: "},
      {"vat_invoice", TicketType::RideHailingInvoice, {200, R"({"words_result":{"InvoiceNum":"1"},"error_code":18})"},
       "增值税发票识别API错误 18: "},
      {"air_ticket", TicketType::FlightItinerary, {200, R"({"error_code":17,"words_result":{}})"}, "飞机行程单识别API错误 17: "},
      {"air_ticket", TicketType::FlightItinerary, {502, "oops"}, "解析飞机行程单识别响应失败: "},
  };
  for (const auto& tc : cases) {
    fake_.set_reply(tc.recogniser, tc.reply);
    auto c = client();
    auto r = baidu_ocr_recognize_file(c, file("f.pdf", kPdf), tc.type);
    // An empty expected error marks the row that must succeed, with empty text.
    if (tc.error.empty()) {
      EXPECT_EQ(r, "") << tc.recogniser;  // a status outside 2xx is not judged by the typed recognisers
      continue;
    }
    ASSERT_FALSE(r) << tc.recogniser << " " << tc.reply.body;
    EXPECT_TRUE(r.error().starts_with(tc.error)) << r.error();
  }
}

TEST_F(OcrClientTest, FolioLinesAndDirectCalls) {
  auto c = client();
  fake_.set_reply("general_basic", {200, R"({"words_result":[{"words":"房费"},{"words":""}],"words_result_num":2})"});
  // The direct call does not check the bytes for a PDF signature, and it keeps empty lines in the
  // result.
  EXPECT_EQ(baidu_ocr_general_basic(c, "not a pdf"), (std::vector<std::string>{"房费", ""}));
  fake_.set_reply("general_basic", {200, R"({"words_result":[],"words_result_num":0,"error_code":6})"});
  // The direct call's message begins with 百度, unlike the text the file route gives for the same
  // kind of error.
  EXPECT_EQ(baidu_ocr_general_basic(c, kPdf).error(), "百度通用文字识别API错误 6: ");
  fake_.set_reply("general_basic", {200, R"({"words_result":[],"words_result_num":0})"});
  // No recognised lines is a success with an empty list, not an error.
  EXPECT_EQ(baidu_ocr_general_basic(c, kPdf), std::vector<std::string>{});
  auto vat = baidu_ocr_vat_invoice(c, "");
  ASSERT_TRUE(vat) << vat.error();
  EXPECT_EQ(vat->words_result->InvoiceNum, "24312000000012345678");
  // Empty content is still sent, as a pdf_file field with an empty value.
  EXPECT_EQ(fake_.recogniser_requests().back().form.at(0), (std::pair<std::string, std::string>{"pdf_file", ""}));
  EXPECT_EQ(fake_.token_requests(), 1);
}

TEST_F(OcrClientTest, LogLinesCarryNoSecret) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old_xdg only tells
  // whether the variable was set.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  // The variable must be changed before the logger is created, so that its log file lands in the
  // test directory.
  auto owned = std::make_unique<logger::Logger>();
  ASSERT_TRUE(owned->init());
  // Read the path now, because owned is null once it has been moved into replace_logger.
  const auto log_file = owned->file_path();
  logger::testing::replace_logger(std::move(owned));

  fake_.set_token_reply({200, R"({"access_token":"tok-in-log?","expires_in":86400})"});
  auto c = client();
  EXPECT_TRUE(baidu_ocr_recognize_file(c, file("taxi.jpg", kJpeg), TicketType::TaxiReceipt));
  fake_.set_reply("vat_invoice", {200, "not json"});
  EXPECT_FALSE(baidu_ocr_recognize_file(c, file("inv.pdf", kPdf), TicketType::HotelInvoice));

  // Take the test logger out before the file is read and the directory removed.
  logger::testing::replace_logger(nullptr);
  // A variable that was unset is removed again rather than left as an empty string.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::stringstream log;
  log << std::ifstream(log_file).rdbuf();
  const std::string text = log.str();
  EXPECT_NE(text.find("[百度OCR] 获取访问令牌成功，有效期: 86400秒"), std::string::npos) << text;
  EXPECT_NE(text.find("[百度OCR] 开始识别文件: "), std::string::npos);
  // The newline in the pattern proves that nothing, such as a URL, follows the recogniser's name
  // on that line.
  EXPECT_NE(text.find("[百度OCR] 调用出租车票识别API\n"), std::string::npos);
  EXPECT_NE(text.find("[百度OCR] 增值税发票识别API响应状态: 200 OK"), std::string::npos);
  EXPECT_NE(text.find("[百度OCR] 解析增值税发票识别响应失败: "), std::string::npos);
  for (std::string_view secret : {"api&key", "se cret", "tok-in-log", "access_token="})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace kvr::baidu_ocr
