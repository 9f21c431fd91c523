// Flight documents: routed by layout between the PDF text parsers and the
// air-ticket recogniser, the ticket text settled with its amount, and the
// flight_tickets row saved when the record is good enough.
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive/pdf_file_reader.h"
#include "pdf_extractor/pdf_text.h"
#include "baidu_ocr/air_ticket.h"
#include "logger/logger.h"
#include "pdf_extractor/flight_cits.h"
#include "pdf_extractor/flight_dispatch.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/flight_standard.h"
#include "pdf_extractor/record_render.h"
#include "ticket_store/flight_ticket_store.h"
#include "util/number.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::archive_pipeline {
namespace {

using pdf_extractor::FlightDocumentLayout;
using pdf_extractor::ParsedFlightTicket;
using Text = std::optional<std::string>;

// Turns one flight document into ticket text, a method label and, if it can, a saved flight row.
// run_flight_path hands the file to extract_flight_ticket, which reads the PDF text and lets the
// detected layout decide whether the air-ticket recogniser or the text parsers go first; one
// source's record then fills gaps in the other's. If that fails, the recogniser is called again,
// and after it general recognition of the whole file. The usable check decides which records are
// accepted, and finalize_flight_ticket_text settles amount and text before a row is written. A
// failed save is noted on the context and does not undo the extracted text.
struct FlightExtraction {
  std::string text;
  ParsedFlightTicket record;
  std::string method;
};

// Path, bytes and client are references, so the input must not outlive the ticket context and
// client it was built from. Only pdf_text is owned; it starts empty and is filled by
// extract_flight_ticket.
struct OcrInput {
  const std::filesystem::path& path;
  const std::string& bytes;
  std::string pdf_text;
  baidu_ocr::BaiduOcrClient& client;
  bool ocr_available;
};

// A value of blanks alone is treated like a missing one, so an empty recogniser field stays unset
// and can still be filled from another source.
bool counts(const Text& v) { return v && !util::text::trim(*v).empty(); }


// Settles the total and picks the text to keep: the record's rendering when it has more than two
// lines, else `second`, unless that is blank, when even a short rendering is returned. Changes
// `record`, so call it before the record is moved or saved.
std::string finalize_flight_ticket_text(ParsedFlightTicket& record, const std::string& first,
                                        const std::string& second) {
  // An amount matched in the two texts replaces a total already in the record. The CNY default
  // applies only on a match and never replaces a currency that is set.
  if (auto amount = pdf_extractor::match_field_patterns_in_lines({first, second})) {
    record.total_amount = *amount;
    if (!record.currency) record.currency = "CNY";
  }
  std::string rendering = pdf_extractor::render_flight_ticket_text(record);
  std::size_t lines = rendering.empty() ? 0 : 1;
  // Counts lines without taking a final line break for a new one: "a\nb\n" starts at 1, gains one
  // at the first break and none at the last, so it has 2 lines and is too short to win.
  for (std::size_t i = 0; i < rendering.size(); ++i)
    if (rendering[i] == '\n' && i + 1 < rendering.size()) ++lines;
  if (lines > 2) return rendering;
  if (util::text::trim(second).empty()) return rendering;
  return second;
}

// True for an empty string too, so callers check for content or length themselves. ASCII digits
// only: a hyphen or a full-width digit makes it false.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Builds a total from the separate fees. Tax "50.00" and fuel surcharge "1,020.50" add up to
// 1070.5, are formatted as "1070.50" and returned as "1070.5". Fees that do not parse as a number
// are skipped.
std::optional<std::string> fee_total(const baidu_ocr::AirTicketWords& w) {
  double sum = 0;
  bool seen = false;
  for (const Text* fee : {&w.fare, &w.tax, &w.fuel_surcharge, &w.caac_development_fund, &w.insurance}) {
    if (!counts(*fee)) continue;
    std::string v(util::text::trim(**fee));
    std::erase(v, ',');
    // An exempt fee counts as seen but adds nothing, so a ticket with only exempt fees still ends
    // with a zero sum and no total.
    if (v.empty() || util::text::to_lower(v) == "exempt") {
      seen = true;
      continue;
    }
    if (auto d = util::parse_decimal(v)) {
      sum += *d;
      seen = true;
    }
  }
  // A zero or negative sum gives no amount, which leaves the total open for the later fill from
  // text.
  if (!seen || sum <= 0) return std::nullopt;
  // Two decimals are always printed, so the zero trimming stops at the point at the latest and
  // never eats whole digits: "100.00" becomes "100." and then "100".
  std::string text = fmt::format("{:.2f}", sum);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// Builds a record from the air-ticket recogniser's words. An unavailable service, a failed call, a
// reply without words and an unusable record all give nullopt, so callers just move on to their
// next source; only the failed call is logged here.
std::optional<FlightExtraction> recognize_flight_ticket_by_ocr(const OcrInput& in) {
  if (!in.ocr_available) return std::nullopt;
  std::optional<std::string> extension;
  std::string name = in.path.filename().string();
  // The extension is what follows the last dot: "a.b.pdf" gives "pdf". A name whose only dot comes
  // first, such as ".pdf", has none.
  if (auto dot = name.rfind('.'); name != ".." && dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  auto reply = baidu_ocr::baidu_ocr_air_ticket(in.client, in.bytes, extension);
  if (!reply) {
    logger::warn(fmt::format("[PDF提取-机票] 百度 air_ticket 失败: {}", reply.error()));
    return std::nullopt;
  }
  if (!reply->words_result) return std::nullopt;
  const auto& w = *reply->words_result;
  ParsedFlightTicket r;
  if (counts(w.name)) r.passenger_name = w.name;
  if (counts(w.starting_station)) r.origin = w.starting_station;
  if (counts(w.destination_station)) r.destination = w.destination_station;
  if (counts(w.flight)) r.flight_number = std::string(util::text::trim(*w.flight));
  // The airline is taken from the flight number when it has the plain form: "CA1234" gives "CA".
  // The pattern is anchored at both ends, so "CA1234/5678" does not match and the carrier field is
  // used instead.
  static const util::Regex kFlight("航班号", "^([A-Z0-9]{2})\\d{3,4}$");
  std::optional<std::string> airline;
  if (counts(w.flight))
    if (auto m = kFlight.find(util::text::trim(*w.flight)); m && m->has(1) && !m->str(1).empty())
      airline = std::string(m->str(1));
  if (!airline && counts(w.carrier)) airline = w.carrier;
  r.airline = airline;
  if (counts(w.date)) r.departure_date = w.date;
  // The issue date is preferred; the flight date stands in when there is none.
  if (counts(w.issue_date))
    r.invoice_date = w.issue_date;
  else if (counts(w.date))
    r.invoice_date = w.date;
  if (counts(w.e_ticket_number)) {
    std::string t(util::text::trim(*w.e_ticket_number));
    // Only a pure digit string of at most 19 characters is taken. "784-1234567890" is dropped
    // because of its hyphen, and the field stays open for the fill from text below.
    if (util::text::char_count(t) <= 19 && all_digits(t)) r.ticket_number = t;
  }
  // The reference number is tried before the serial number; the first that is digits only and at
  // least 10 long becomes the invoice number.
  for (const Text* n : {&w.reference_number, &w.serial_number}) {
    if (!*n) continue;
    std::string t(util::text::trim(**n));
    if (t.size() >= 10 && all_digits(t)) {
      r.invoice_number = t;
      break;
    }
  }
  // Amounts are dressed as labelled lines so that the patterns used on document text can read them
  // as well. The separate fees are summed only when total, ticket rates and fare are all blank.
  std::vector<std::string> candidates;
  if (counts(w.total)) candidates.push_back(fmt::format("合计: CNY {}", util::text::trim(*w.total)));
  if (counts(w.ticket_rates)) candidates.push_back(fmt::format("合计: CNY {}", util::text::trim(*w.ticket_rates)));
  if (counts(w.fare)) candidates.push_back(fmt::format("票价: {}", util::text::trim(*w.fare)));
  if (!candidates.empty())
    r.total_amount = pdf_extractor::match_field_patterns_in_lines(candidates);
  else
    r.total_amount = fee_total(w);
  r.currency = "CNY";
  std::string ocr_text = baidu_ocr::render_air_ticket_ocr_text(*reply);
  // The rendered OCR text is parsed as a standard e-invoice to fill what the words left open. This
  // has to come before the usable check, since a field found here can be the one that makes the
  // record pass.
  pdf_extractor::fill_missing_flight_fields(r, pdf_extractor::parse_standard_flight_einvoice(ocr_text));
  if (!pdf_extractor::flight_record_is_usable(r)) return std::nullopt;
  std::string text = finalize_flight_ticket_text(r, in.pdf_text, ocr_text);
  return FlightExtraction{std::move(text), std::move(r), "baidu-ocr-airticket"};
}

// The cause depends on whether the PDF had text: with text, the key fields could not be parsed;
// without it, there was no text layer and OCR gave nothing either.
std::string key_field_message(std::string_view label, const std::string& pdf_text) {
  if (!pdf_text.empty()) return fmt::format("{}: 未能解析出乘客、航段、票号或报销金额等关键字段", label);
  return fmt::format("{}: PDF 无文本层且百度 OCR 未配置或识别失败", label);
}

// Reads the file again and applies the general itinerary parser. An error means the PDF could not
// be read; a returned record may still be unusable, so the caller has to check it.
std::expected<ParsedFlightTicket, std::string> extract_flight_ticket_pdf(const std::filesystem::path& path) {
  logger::info(fmt::format("[PDF提取-机票] 开始处理，文件名: {}", util::utf8::to_valid(path.filename().string())));
  auto pdf = archive::extract_pdf_file(path);
  if (!pdf) return std::unexpected(pdf.error());
  logger::info(fmt::format("[PDF提取-机票] pdfsift 提取完成，共 {} 页", pdf->pages.size()));
  std::string merged = pdf_extractor::joined_cleaned_pages(*pdf);
  logger::info(fmt::format("[PDF提取-机票] 合并后文本长度: {} 字符", util::text::char_count(merged)));
  logger::debug(fmt::format("[PDF提取-机票] 原始文本:\n{}", merged));
  return pdf_extractor::parse_flight_itinerary_pdf(merged);
}

// Stores the PDF text in `in`, because the recogniser step later takes it from there to settle the
// amount. An unreadable PDF is no error here: the text stays empty and layout detection runs on
// the empty string.
std::expected<FlightExtraction, std::string> extract_flight_ticket(OcrInput& in) {
  if (auto pdf = archive::extract_pdf_file(in.path)) in.pdf_text = pdf_extractor::joined_cleaned_pages(*pdf);
  const std::string& text = in.pdf_text;
  auto layout = pdf_extractor::detect_flight_document_layout(text);
  // Indexed by the numeric value of the layout, so the names must stay in the order of the enum
  // and cover each of its values.
  static constexpr std::string_view kNames[] = {"StandardEInvoice", "Cits", "Unknown"};
  logger::info(fmt::format("[PDF提取-机票] format={}", kNames[static_cast<int>(layout)]));
  // The text is settled before the record is moved, since finalize_flight_ticket_text may still
  // write the amount and currency into `r`.
  auto from_pdf = [&](ParsedFlightTicket r, std::string method) -> FlightExtraction {
    std::string rendering = pdf_extractor::render_flight_ticket_text(r);
    std::string t = finalize_flight_ticket_text(r, text, rendering);
    return {std::move(t), std::move(r), std::move(method)};
  };
  switch (layout) {
    case FlightDocumentLayout::StandardEInvoice: {
      // For this layout the recogniser's record leads and the PDF parse only fills its gaps; the
      // PDF record is used alone when the recogniser gives nothing.
      auto ocr = recognize_flight_ticket_by_ocr(in);
      auto parsed = pdf_extractor::parse_standard_flight_einvoice(text);
      if (!ocr) {
        if (pdf_extractor::flight_record_is_usable(parsed)) return from_pdf(std::move(parsed), "pdfsift-standard");
        return std::unexpected(key_field_message("标准行程单", text));
      }
      pdf_extractor::fill_missing_flight_fields(ocr->record, parsed);
      std::string rendering = pdf_extractor::render_flight_ticket_text(ocr->record);
      std::size_t breaks = std::count(rendering.begin(), rendering.end(), '\n');
      // The rendering is rebuilt after the fill so that it shows the added fields; with fewer than
      // two line breaks the recogniser's own text is passed on instead.
      std::string second = breaks + 1 > 2 && !rendering.empty() ? rendering : ocr->text;
      ocr->text = finalize_flight_ticket_text(ocr->record, text, second);
      if (pdf_extractor::flight_record_is_usable(ocr->record)) return std::move(*ocr);
      return std::unexpected(key_field_message("标准行程单", text));
    }
    case FlightDocumentLayout::Cits: {
      // Here the PDF text leads: first the CITS parser, then the general parser for the gaps. The
      // recogniser is called only if the record is still unusable after both.
      ParsedFlightTicket r = text.empty() ? ParsedFlightTicket{} : pdf_extractor::parse_cits_flight_itinerary(text);
      if (!pdf_extractor::flight_record_is_usable(r))
        if (auto second = extract_flight_ticket_pdf(in.path)) pdf_extractor::fill_missing_flight_fields(r, *second);
      if (pdf_extractor::flight_record_is_usable(r)) return from_pdf(std::move(r), "pdfsift-cits");
      auto ocr = recognize_flight_ticket_by_ocr(in);
      if (!ocr) return std::unexpected(key_field_message("CITS行程单", text));
      // The partial PDF record is not lost: it fills the gaps of the recogniser's record, and the
      // amount is then settled again.
      pdf_extractor::fill_missing_flight_fields(ocr->record, r);
      ocr->text = finalize_flight_ticket_text(ocr->record, text, ocr->text);
      return std::move(*ocr);
    }
    case FlightDocumentLayout::Unknown:
    default: {
      if (auto ocr = recognize_flight_ticket_by_ocr(in)) return std::move(*ocr);
      auto parsed = pdf_extractor::parse_flight_itinerary_pdf(text);
      if (pdf_extractor::flight_record_is_usable(parsed)) return from_pdf(std::move(parsed), "pdfsift-unknown");
      return std::unexpected(key_field_message("未知版式机票", text));
    }
  }
}

// Dumping as JSON quotes and escapes the value for the log; the replace handler keeps invalid
// UTF-8 from throwing.
std::string debug_text(const Text& v) {
  if (!v) return "None";
  return "Some(" + nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

// Needs ctx.ticket_record_id to be set, as it is dereferenced unchecked. Returns nothing: a
// failure is logged and noted on the context, and the caller still reports its text as a success.
void persist_flight_ticket(TicketFileContext& ctx, const ParsedFlightTicket& r) {
  ticket_store::FlightTicket row;
  row.ticket_record_id = *ctx.ticket_record_id;
  row.invoice_number = r.invoice_number;
  row.invoice_date = r.invoice_date;
  row.passenger_name = r.passenger_name;
  row.origin = r.origin;
  row.destination = r.destination;
  row.flight_number = r.flight_number;
  row.airline = r.airline;
  row.departure_date = r.departure_date;
  row.departure_time = r.departure_time;
  row.arrival_date = r.arrival_date;
  row.arrival_time = r.arrival_time;
  row.ticket_number = r.ticket_number;
  row.class_ = r.class_;
  row.total_amount = r.total_amount;
  row.currency = r.currency.value_or("CNY");
  row.booking_code = r.booking_code;
  row.ta_number = r.ta_number;
  row.dept_code = r.dept_code;
  row.cc_code = r.cc_code;
  row.emp_no = r.emp_no;
  row.sales_person = r.sales_person;
  row.description = r.description;
  logger::info(fmt::format("[调试] 开始调用 save_flight_ticket, passenger={}, flight_number={}",
                           debug_text(r.passenger_name), debug_text(r.flight_number)));
  // Two error levels come back: the outer one means that the worker task failed, the inner one
  // that the save did. The row is captured by copy, so the job does not depend on this frame.
  auto saved = on_blocking_worker([row] { return ticket_store::save_flight_ticket(row); });
  if (!saved) {
    logger::error(fmt::format("[机票] blockjob任务执行失败: {}", saved.error()));
    logger::error(fmt::format("[机票] 保存到数据库失败: 数据库任务执行失败: {}", saved.error()));
    note_row_failure(ctx, saved.error());
    return;
  }
  if (!*saved) {
    logger::error(fmt::format("[机票] 保存到数据库失败: {}", saved->error()));
    note_row_failure(ctx, saved->error());
    return;
  }
  logger::info(fmt::format("[调试] save_flight_ticket 调用成功: ticket_id={}, is_new={}", (*saved)->ticket_id,
                           (*saved)->is_new));
  if (!(*saved)->is_new) logger::info("[机票] 更新已有机票记录");
  logger::info("[机票] 结构化数据已保存到数据库");
}

}  // namespace

ExtractionOutcome run_flight_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr, bool ocr_available) {
  OcrInput in{ctx.local_path, ctx.content, {}, ocr, ocr_available};
  auto extracted = extract_flight_ticket(in);
  if (extracted) {
    if (ctx.ticket_record_id) {
      // Checked again because settling the text may have changed the record since the last check.
      // An unusable record costs only the row; the text is still returned.
      if (pdf_extractor::flight_record_is_usable(extracted->record))
        persist_flight_ticket(ctx, extracted->record);
      else
        logger::warn(fmt::format("[机票] 解析结果缺少关键字段，跳过 flight_tickets 入库: {}", ctx.file_name));
    }
    return ExtractionOutcome::success(std::move(extracted->text), std::move(extracted->method));
  }
  const std::string& message = extracted.error();
  logger::error(fmt::format("[机票] 结构化解析失败: {}，尝试百度 OCR 降级", message));
  // The retry starts with an empty PDF text, so the amount and text are settled from the
  // recogniser's output alone.
  OcrInput retry{ctx.local_path, ctx.content, {}, ocr, ocr_available};
  if (auto again = recognize_flight_ticket_by_ocr(retry)) {
    // No check is needed before saving: recognize_flight_ticket_by_ocr returns only records that
    // passed the usable check.
    if (ctx.ticket_record_id) persist_flight_ticket(ctx, again->record);
    return ExtractionOutcome::success(std::move(again->text), std::move(again->method));
  }
  // Last resort: general recognition of the whole file. Its text makes the outcome a success even
  // when no usable record can be parsed from it; only the row then depends on the check. If this
  // fails too, both causes go into the message.
  auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, TicketType::FlightItinerary);
  if (!text) return ExtractionOutcome::failure(fmt::format("机票解析失败: {} | OCR失败: {}", message, text.error()));
  auto record = pdf_extractor::parse_flight_itinerary_pdf(*text);
  std::string ticket_text = finalize_flight_ticket_text(record, "", *text);
  if (ctx.ticket_record_id && pdf_extractor::flight_record_is_usable(record))
    persist_flight_ticket(ctx, record);
  return ExtractionOutcome::success(std::move(ticket_text), "baidu-ocr-airticket");
}

}  // namespace kvr::archive_pipeline
