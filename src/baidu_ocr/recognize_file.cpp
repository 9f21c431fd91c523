/*
 * Turns a ticket file into recognised text, choosing the recogniser by ticket type and the PDF or
 * picture form by the file's content and extension. Control runs from baidu_ocr_recognize_file
 * through recognise to a typed request, a VAT call or the general text recogniser, while air
 * tickets branch off before the form is chosen. A typed request sends, reads, checks the service's
 * error code and renders, in that order, and the first step that fails ends the call with its
 * error text. Nothing is kept between calls here; the client and a view of the file's bytes are
 * handed down.
 */
#include "baidu_ocr/recognize_file.h"

#include "baidu_ocr/air_ticket.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/request.h"
#include "baidu_ocr/train_ticket.h"
#include "baidu_ocr/transport_receipts.h"
#include "baidu_ocr/vat_invoice.h"
#include "logger/logger.h"
#include "util/text.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvr::baidu_ocr {

// The names stand in enumerator order, because the enum value is the index: RideHailingItinerary
// is 4 and finds the fifth entry. A new enumerator needs its name at the same position and a
// larger array; a value cast from outside the enum would index past the end.
std::string_view ticket_type_name(TicketType type) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "HotelInvoice", "HotelFolio",  "DiningInvoice",   "RideHailingInvoice", "RideHailingItinerary",
      "TaxiReceipt",  "TrainTicket", "FlightItinerary", "TollInvoice",        "Other"};
  return kNames[static_cast<std::size_t>(type)];
}

// The text after the last dot counts, so "scan.tar.GZ" gives "gz", and "scan." gives "" just as a
// name without a dot does.
std::string ocr_file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return "";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string ext = name.substr(dot + 1);
  if (!util::text::is_valid_utf8(ext)) return "";
  return util::text::to_lower(ext);
}

namespace {

// The constants below fill this by position and every member has the same type, so swapped texts
// would still compile. parse_failure serves twice: as the prefix of a failed body read and, for
// most recognisers, of the reader's own error.
struct TypedTexts {
  std::string_view path, pdf_info, image_info, call_failure, parse_failure, service_error;
};

constexpr TypedTexts kRideItinerary{"online_taxi_itinerary", "[百度OCR] 调用网约车行程单识别API (PDF)",
                                    "[百度OCR] 调用网约车行程单识别API", "调用网约车行程单识别API失败: ",
                                    "解析网约车行程单识别响应失败: ", "网约车行程单识别API错误 "};
constexpr TypedTexts kTaxiReceipt{"taxi_receipt", "[百度OCR] 调用出租车票识别API (PDF)", "[百度OCR] 调用出租车票识别API",
                                  "调用出租车票识别API失败: ", "解析出租车票识别响应失败: ", "出租车票识别API错误 "};
constexpr TypedTexts kTollInvoice{"toll_invoice", "[百度OCR] 调用过路过桥费发票识别API (PDF)",
                                  "[百度OCR] 调用过路过桥费发票识别API", "调用过路过桥费发票识别API失败: ",
                                  "解析过路过桥费发票识别响应失败: ", "过路过桥费发票识别API错误 "};
constexpr TypedTexts kTrainTicket{"train_ticket", "[百度OCR] 调用火车票识别API (PDF)", "[百度OCR] 调用火车票识别API",
                                  "调用火车票识别API失败: ", "读取火车票识别响应正文失败: ", "火车票识别API错误 "};

// One typed request: reader, error-code check and renderer of its recogniser.
template <class Result>
std::expected<std::string, std::string> typed_request(
    BaiduOcrClient& client, std::string_view content, bool pdf, const TypedTexts& t,
    std::expected<Result, std::string> (*read)(const OcrHttpReply&), std::string (*render)(const Result&),
    bool reader_gives_whole_text = false) {
  // The reply comes back whatever its HTTP status, and the readers used here look at the body
  // alone, so the body of an error status is parsed like any other.
  auto reply = send_recogniser_request(client, {.path = t.path,
                                                .file_field = pdf ? "pdf_file" : "image",
                                                .content = content,
                                                .options = {},
                                                .info_line = pdf ? t.pdf_info : t.image_info,
                                                .call_failure = t.call_failure,
                                                .read_failure = t.parse_failure});
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read(*reply);
  if (!result) {
    // The train reader's errors already begin with their own prefix and pass unchanged; adding
    // parse_failure would put two prefixes before one cause.
    return std::unexpected(reader_gives_whole_text ? std::move(result.error())
                                                   : fmt::format("{}{}", t.parse_failure, result.error()));
  }
  // Presence decides, not the value, so even a code of 0 ends the call as a service error. The
  // check must precede rendering: a reply without words_result renders as "", which would look
  // like a successful but empty recognition.
  if (result->error_code) return std::unexpected(service_error_text(t.service_error, *result->error_code, result->error_msg));
  return render(*result);
}

std::expected<TrainTicketResult, std::string> read_train_reply(const OcrHttpReply& r) {
  return parse_train_ticket_reply(r.body);
}

// general_basic (PDF, five options, its INFO line) or accurate_basic (picture).
std::expected<std::string, std::string> general_text(BaiduOcrClient& client, std::string_view content, bool pdf) {
  // The request stays a named variable because its options are filled in below and its
  // read_failure prefix is used again if the body cannot be parsed.
  RecogniserRequest req{.path = pdf ? "general_basic" : "accurate_basic",
                        .file_field = pdf ? "pdf_file" : "image",
                        .content = content,
                        .options = {},
                        .info_line = pdf ? "[百度OCR] 调用通用文字识别API (PDF) - 符合百度官方API规范" : "",
                        .call_failure = pdf ? "调用通用文字识别API失败: " : "调用百度OCR API失败: ",
                        .read_failure = pdf ? "解析通用文字识别响应失败: " : "解析百度OCR响应失败: "};
  if (pdf) {
    // These options belong to the PDF form; the picture form is sent with the file pair alone.
    req.options = {{"language_type", "CHN_ENG"}, {"detect_direction", "true"}, {"detect_language", "true"},
                   {"paragraph", "true"},        {"probability", "true"}};
  }
  auto reply = send_recogniser_request(client, req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read_baidu_ocr_result(*reply);
  if (!result) return std::unexpected(fmt::format("{}{}", req.read_failure, result.error()));
  if (result->error_code)
    return std::unexpected(
        service_error_text(pdf ? "通用文字识别API错误 " : "百度OCR API错误 ", *result->error_code, result->error_msg));
  std::string text;
  // The newline goes before every entry but the first, so "A" and "B" give "A\nB" with nothing
  // trailing. An empty words_result gives "" as a success.
  for (std::size_t i = 0; i < result->words_result.size(); ++i) {
    if (i) text.push_back('\n');
    text += result->words_result[i].words;
  }
  return text;
}

std::expected<std::string, std::string> recognise(BaiduOcrClient& client, std::string_view content, TicketType type,
                                                  bool pdf) {
  // The three invoice types share the VAT recogniser. HotelFolio and Other have no recogniser of
  // their own and break out to the general text request after the switch.
  switch (type) {
    case TicketType::HotelInvoice:
    case TicketType::DiningInvoice:
    case TicketType::RideHailingInvoice: {
      auto r = pdf ? baidu_ocr_vat_invoice(client, content) : baidu_ocr_vat_invoice_image(client, content);
      if (!r) return std::unexpected(std::move(r.error()));
      return format_vat_goods_lines(*r);
    }
    case TicketType::RideHailingItinerary:
      return typed_request<RideItineraryResult>(client, content, pdf, kRideItinerary, &read_ride_itinerary_reply,
                                                &render_ride_itinerary_ocr_text);
    case TicketType::TaxiReceipt:
      return typed_request<TaxiReceiptResult>(client, content, pdf, kTaxiReceipt, &read_taxi_receipt_reply,
                                              &render_taxi_receipt_ocr_text);
    case TicketType::TrainTicket:
      return typed_request<TrainTicketResult>(client, content, pdf, kTrainTicket, &read_train_reply,
                                              &render_train_ticket_ocr_text, true);
    case TicketType::TollInvoice:
      return typed_request<TollInvoiceResult>(client, content, pdf, kTollInvoice, &read_toll_invoice_reply,
                                              &render_toll_invoice_ocr_text);
    case TicketType::FlightItinerary: {
      // A file of this type is handled in baidu_ocr_recognize_file, which passes its real
      // extension. Here just the form is known, so "pdf" or no extension stands in for it.
      auto r = baidu_ocr_air_ticket(client, content, pdf ? std::optional<std::string>("pdf") : std::nullopt);
      if (!r) return std::unexpected(std::move(r.error()));
      return render_air_ticket_ocr_text(*r);
    }
    case TicketType::HotelFolio:
    case TicketType::Other: break;
  }
  return general_text(client, content, pdf);
}

// Binary mode keeps the bytes unchanged, which matters because they are sent on as the file's
// content. An empty file is not an error: the copy sets the fail bit of buffer, not the bad bit of
// in, and the result is "".
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return std::move(buffer).str();
}

}  // namespace

std::expected<std::string, std::string> baidu_ocr_recognize_image(BaiduOcrClient& client, std::string_view content,
                                                                  TicketType type) {
  return recognise(client, content, type, false);
}

std::expected<std::string, std::string> baidu_ocr_recognize_file(BaiduOcrClient& client,
                                                                 const std::filesystem::path& path, TicketType type) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected("读取文件失败: " + content.error());
  // The extension and the content are both needed to detect the kind, so the file is read before
  // any choice of request is made.
  const std::string ext = ocr_file_extension(path);
  const InputKind kind = detect_ocr_input_kind(*content, ext);
  logger::log_lazy(logger::Level::Info, [&] {
    return fmt::format("[百度OCR] 开始识别文件: {} (扩展名: {}, 探测: {}, 票据类型: {})", path.string(), ext,
                       input_kind_name(kind), ticket_type_name(type));
  });
  // This comes before the picture check, so an air ticket is not refused for its extension here;
  // the air ticket call gets the extension itself.
  if (type == TicketType::FlightItinerary) {
    auto r = baidu_ocr_air_ticket(client, *content, ext);
    if (!r) return std::unexpected(std::move(r.error()));
    return render_air_ticket_ocr_text(*r);
  }
  // Content detected as a picture must also carry a listed extension. "photo.JPG" passes, since
  // ext is already lower-cased to "jpg", while a picture without an extension is refused before
  // any request is sent.
  if (kind == InputKind::Image) {
    static constexpr std::array<std::string_view, 8> kPictureExtensions = {"jpg", "png",  "bmp",  "gif",
                                                                           "tif", "jpeg", "webp", "tiff"};
    bool accepted = false;
    for (auto e : kPictureExtensions) accepted = accepted || ext == e;
    if (!accepted) {
      return std::unexpected(fmt::format("不支持的文件格式: {}（图片类型请使用 jpg/png 等，PDF 请使用 .pdf 扩展名）", ext));
    }
    return baidu_ocr_recognize_image(client, *content, type);
  }
  // Every kind other than Image takes the PDF form.
  return recognise(client, *content, type, true);
}

}  // namespace kvr::baidu_ocr
