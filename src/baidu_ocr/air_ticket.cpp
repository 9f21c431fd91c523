/*
 * Turns a flight itinerary file into a typed record and that record into labelled text. The
 * leading bytes decide whether the file is sent as a PDF or as a picture, the shared sender posts
 * it, and the reply body is parsed with the air ticket key aliases. Errors from sending, parsing
 * and the service come back as one text, each with its own prefix. Rendering is a separate step
 * that works on the record alone and sends nothing.
 */
#include "baidu_ocr/air_ticket.h"

#include "baidu_ocr/labelled_lines.h"
#include "baidu_ocr/readers.h"
#include "baidu_ocr/request.h"
#include "util/text.h"

namespace kvr::baidu_ocr {

std::string_view input_kind_name(InputKind kind) { return kind == InputKind::Pdf ? "Pdf" : "Image"; }

InputKind detect_ocr_input_kind(std::string_view b, const std::optional<std::string>& extension) {
  // A signature counts only at offset 0, and content outranks the name: bytes starting FF D8 FF
  // give Image even with the extension "pdf". Empty or very short content matches nothing and
  // falls through to the extension.
  if (b.starts_with("%PDF")) return InputKind::Pdf;
  if (b.starts_with("\xFF\xD8\xFF")) return InputKind::Image;
  if (b.starts_with("\x89PNG")) return InputKind::Image;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return InputKind::Image;
  if (b.starts_with("BM")) return InputKind::Image;
  // The extension is compared without a dot: "PDF" matches, ".pdf" does not and ends as Image.
  if (extension && util::text::to_lower(*extension) == "pdf") return InputKind::Pdf;
  return InputKind::Image;
}

std::expected<AirTicketResult, std::string> baidu_ocr_air_ticket(BaiduOcrClient& client, std::string_view bytes,
                                                                 const std::optional<std::string>& extension) {
  const bool pdf = detect_ocr_input_kind(bytes, extension) == InputKind::Pdf;
  auto reply = send_recogniser_request(
      client, {.path = "air_ticket",
               .file_field = pdf ? "pdf_file" : "image",
               .content = bytes,
               .options = {},
               .info_line = pdf ? "[百度OCR] 调用飞机行程单识别API (air_ticket PDF)" : "[百度OCR] 调用飞机行程单识别API (air_ticket 图片)",
               .call_failure = "调用飞机行程单识别API失败: ",
               .read_failure = "解析飞机行程单识别响应失败: "});
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = parse_air_ticket_result(reply->body);
  if (!result) return std::unexpected("解析飞机行程单识别响应失败: " + result.error());
  // A refusal by the service is a well-formed reply, so it parses and shows only here. Presence of
  // the code decides, not its value.
  if (result->error_code) return std::unexpected(service_error_text("飞机行程单识别API错误 ", *result->error_code, result->error_msg));
  return std::move(*result);
}

namespace {

// At least ten characters, all ASCII digits (full-width digits do not count).
std::optional<std::string> invoice_number_candidate(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  // Blanks around the number are dropped before the length test: " 1234567890 " passes as ten
  // digits, "123456789" and "A123456789" do not.
  const std::string_view t = util::text::trim(*v);
  if (t.size() < 10) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string render_air_ticket_ocr_text(const AirTicketResult& result) {
  if (!result.words_result) return "";
  const AirTicketWords& w = *result.words_result;
  LabelledLines out;
  out.add("乘客姓名", w.name);
  out.add("出发站", w.starting_station);
  out.add("到达站", w.destination_station);
  out.add("航班号", w.flight);
  out.add("日期", w.date);
  out.add("承运人", w.carrier);
  out.add("票价", w.fare);
  out.add("税费", w.tax);
  out.add("燃油附加费", w.fuel_surcharge);
  out.add("民航发展基金", w.caac_development_fund);
  // A total that is present but empty still wins over ticket_rates, since only presence is tested.
  const std::optional<std::string>& amount = w.total ? w.total : w.ticket_rates;
  if (amount) {
    // The same amount goes out twice: "1280.00" gives "合计: CNY 1280.00" and "总计: 1280.00".
    out.line("合计", "CNY " + *amount);
    out.line("总计", *amount);
  }
  out.add("电子客票号码", w.e_ticket_number);
  out.add("填开日期", w.issue_date);
  auto number = invoice_number_candidate(w.reference_number);
  // The serial number is tried only when the reference number fails the digit test; if both fail,
  // add() writes no line.
  if (!number) number = invoice_number_candidate(w.serial_number);
  out.add("发票号码", number);
  return out.take();
}

}  // namespace kvr::baidu_ocr
