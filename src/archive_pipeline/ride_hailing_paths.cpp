// Ride-hailing invoices (VAT recognition, goods lines, the invoice row whose
// save groups it into a trip) and itineraries (PDF text, the local parser,
// the rendered fields, trips as JSON, the itinerary row).
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive/pdf_file_reader.h"
#include "pdf_extractor/pdf_text.h"
#include "baidu_ocr/vat_invoice.h"
#include "logger/logger.h"
#include "pdf_extractor/ride_itinerary.h"
#include "ride_hailing/ride_hailing_saving.h"
#include "util/text.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::archive_pipeline {
namespace {

using baidu_ocr::Cells;
using Json = nlohmann::ordered_json;

// An absent value becomes JSON null, so its key stays in the object; an empty string stays an
// empty string and remains distinct from null.
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Compact output with non-ASCII text left unescaped. The replace handler matters because
// recognised text may hold invalid UTF-8: such bytes become U+FFFD, where the default handler
// would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The name column decides how many items there are, and the other columns are matched to it by
// position. With two names and one amount, the second item gets the amount "" and an amount beyond
// the last name is dropped. Without a name column the result is "[]".
std::string ride_items_json(const baidu_ocr::VatInvoiceWords& w) {
  Json items = Json::array();
  if (w.CommodityName)
    for (std::size_t i = 0; i < w.CommodityName->size(); ++i) {
      Json item;
      item["name"] = (*w.CommodityName)[i].word.value_or("");
      // A missing name or amount is stored as an empty string, while the four cells below become
      // null when their column is shorter.
      item["amount"] = cell_word(w.CommodityAmount, i).value_or("");
      item["quantity"] = text_or_null(cell_word(w.CommodityNum, i));
      item["price"] = text_or_null(cell_word(w.CommodityPrice, i));
      item["tax_rate"] = text_or_null(cell_word(w.CommodityTaxRate, i));
      item["tax_amount"] = text_or_null(cell_word(w.CommodityTax, i));
      items.push_back(std::move(item));
    }
  return dump(items);
}

// The debug form of an optional text: Some("...") or None.
std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  // Going through JSON adds the quotes and escapes inner quotes and line breaks, so the value
  // stays on one log line: a"b gives Some("a\"b").
  return "Some(" + Json(*v).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

// Builds the readable text that becomes the extraction result, one labelled line for each field
// the parser found. A trip's car type, city and remark are not rendered here; they are kept only
// in the JSON of ride_trips_to_json.
std::string render_ride_itinerary_text(const pdf_extractor::ParsedRideItinerary& r) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view label, const std::optional<std::string>& v) {
    // An absent field leaves no line, but a present empty one still prints its bare label.
    if (v) lines.push_back(fmt::format("{}{}", label, *v));
  };
  add("平台: ", r.platform);
  add("乘客姓名: ", r.passenger_name);
  add("手机号: ", r.phone);
  add("起点: ", r.departure);
  add("终点: ", r.destination);
  add("下单时间: ", r.order_time);
  add("出发时间: ", r.departure_time);
  add("到达时间: ", r.arrival_time);
  add("车型: ", r.car_type);
  add("车牌号: ", r.license_plate);
  add("司机姓名: ", r.driver_name);
  add("里程: ", r.distance);
  add("时长: ", r.duration);
  if (!r.trips.empty()) {
    lines.push_back("行程明细:");
    for (std::size_t i = 0; i < r.trips.size(); ++i) {
      const auto& t = r.trips[i];
      // Trips are numbered from 1 in the parser's order; the deeper indent of the labels below is
      // what ties their lines to this heading.
      lines.push_back(fmt::format("  行程 {}:", i + 1));
      add("    类型: ", t.trip_type);
      add("    起点: ", t.departure);
      add("    终点: ", t.destination);
      add("    出发时间: ", t.departure_time);
      add("    到达时间: ", t.arrival_time);
      add("    里程: ", t.distance);
      add("    时长: ", t.duration);
      add("    金额: ", t.amount);
    }
  }
  add("总金额: ", r.total_amount);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes between lines only, so the text has no trailing newline and is empty when
    // nothing was parsed.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Every trip object carries all eleven keys, null where the parser found nothing, and the trips
// keep their order. Keys are written in the order assigned here because Json is the ordered
// variant.
std::string ride_trips_to_json(const std::vector<pdf_extractor::RideTripRow>& trips) {
  Json list = Json::array();
  for (const auto& t : trips) {
    Json o;
    o["trip_type"] = text_or_null(t.trip_type);
    o["car_type"] = text_or_null(t.car_type);
    o["departure"] = text_or_null(t.departure);
    o["destination"] = text_or_null(t.destination);
    o["departure_time"] = text_or_null(t.departure_time);
    o["arrival_time"] = text_or_null(t.arrival_time);
    o["distance"] = text_or_null(t.distance);
    o["duration"] = text_or_null(t.duration);
    o["amount"] = text_or_null(t.amount);
    o["city"] = text_or_null(t.city);
    o["remark"] = text_or_null(t.remark);
    list.push_back(std::move(o));
  }
  return dump(list);
}

}  // namespace

// The outcome follows the recognition alone: once text was read the path succeeds, and a row that
// cannot be saved is passed to note_row_failure instead of turning the result into a failure.
ExtractionOutcome run_ride_invoice_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  auto vat = baidu_ocr::baidu_ocr_vat_invoice(ocr, ctx.content);
  if (!vat) {
    logger::error(fmt::format("[网约车发票] 百度OCR识别失败: {}", vat.error()));
    // General recognition supplies text without structured words, so this branch writes no invoice
    // row. If it fails too, the failure carries both causes.
    auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, ctx.ticket_type);
    if (!text) return ExtractionOutcome::failure(fmt::format("OCR识别失败: {} | {}", vat.error(), text.error()));
    return ExtractionOutcome::success(std::move(*text), "baidu-ocr");
  }
  std::string text = baidu_ocr::format_vat_goods_lines(*vat);
  // A row needs both a ticket record to belong to and recognised words to fill it; without either,
  // the goods text alone is the answer.
  if (!ctx.ticket_record_id || !vat->words_result) return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
  const auto& w = *vat->words_result;
  ride_hailing::RideHailingInvoice r = invoice_row_from_vat(*ctx.ticket_record_id, w);
  // invoice_row_from_vat leaves this column empty, so it must be filled before the row is copied
  // into the save below.
  r.items_json = ride_items_json(w);
  logger::info(fmt::format("[调试] 开始调用 save_ride_hailing_invoice, seller_name={}, invoice_date={}, invoice_number={}",
                           r.seller_name.value_or(""), r.invoice_date.value_or(""), r.invoice_number.value_or("")));
  // The lambda owns a copy of the row, and the call waits for the worker; an exception thrown by
  // the save arrives here as an error text like any other failure.
  auto saved = blocking_save([r] { return ride_hailing::save_ride_hailing_invoice(r); });
  if (!saved) {
    logger::error(fmt::format("[网约车发票] 保存到数据库失败: {}", saved.error()));
    note_row_failure(ctx, saved.error());
  } else {
    logger::info(fmt::format("[调试] save_ride_hailing_invoice 调用成功: invoice_id={}, is_new={}", saved->id,
                             saved->inserted));
    if (!saved->inserted) logger::info("[网约车发票] 更新已有发票记录");
    logger::info("[网约车发票] 结构化数据已保存到数据库");
  }
  return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
}

// Reads the PDF's own text, parses it locally and answers with the rendered fields rather than the
// raw text. As with the invoice path, a failed save does not change the successful outcome.
ExtractionOutcome run_ride_itinerary_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  logger::info(fmt::format("[PDF提取-网约车行程单] 开始处理，文件名: {}", util::text::to_lower(ctx.file_name)));
  auto pdf = archive::extract_pdf_file(ctx.local_path);
  if (!pdf) {
    logger::error(fmt::format("[网约车行程单] PDF解析失败: {}", pdf.error()));
    // Only a failed extraction leads to recognition by OCR; a PDF that opens goes to the parser
    // whatever text it holds. Text from this branch is not parsed, so no itinerary row is written.
    auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, ctx.ticket_type);
    if (!text) return ExtractionOutcome::failure(fmt::format("PDF解析失败: {} | OCR失败: {}", pdf.error(), text.error()));
    return ExtractionOutcome::success(std::move(*text), "baidu-ocr");
  }
  logger::info(fmt::format("[PDF提取-网约车行程单] pdfsift 提取完成，共 {} 页", pdf->pages.size()));
  const std::string joined = pdf_extractor::joined_cleaned_pages(*pdf);
  logger::info(fmt::format("[PDF提取-网约车行程单] 合并后文本长度: {} 字符", util::text::char_count(joined)));
  logger::debug(fmt::format("[PDF提取-网约车行程单] 原始文本:\n{}", joined));
  auto parsed = pdf_extractor::parse_ride_hailing_itinerary_text(joined);
  std::string text = render_ride_itinerary_text(parsed);
  // The parsed fields need a ticket record to hang on; without one they survive only in the
  // rendered text.
  if (!ctx.ticket_record_id) return ExtractionOutcome::success(std::move(text), "pdfsift");
  ride_hailing::RideHailingItinerary r;
  r.ticket_record_id = *ctx.ticket_record_id;
  r.platform = parsed.platform;
  r.passenger_name = parsed.passenger_name;
  r.phone = parsed.phone;
  r.departure = parsed.departure;
  r.destination = parsed.destination;
  r.order_time = parsed.order_time;
  r.departure_time = parsed.departure_time;
  r.arrival_time = parsed.arrival_time;
  r.car_type = parsed.car_type;
  r.license_plate = parsed.license_plate;
  r.driver_name = parsed.driver_name;
  r.distance = parsed.distance;
  r.duration = parsed.duration;
  r.total_amount = parsed.total_amount;
  // What is counted of the itinerary, its ride rows and its total, is what
  // its copy key tests for: one from which nothing is counted is known by
  // its bytes only.
  if (!pdf_extractor::itinerary_stores_rides_or_money(parsed))
    logger::info("[网约车行程单] 未读到行程或金额：不计入行程与金额，重发时仅按文件字节识别");
  // With no trips the field keeps its default instead of receiving "[]", which ride_trips_to_json
  // would give for an empty list.
  if (!parsed.trips.empty()) r.trips_json = ride_trips_to_json(parsed.trips);
  r.apply_date = parsed.apply_date;
  r.trip_start_date = parsed.trip_start_date;
  r.trip_end_date = parsed.trip_end_date;
  r.trip_count = parsed.trip_count;
  logger::info(fmt::format("[调试] 开始调用 save_ride_hailing_itinerary, platform={}, passenger={}",
                           debug_text(r.platform), debug_text(r.passenger_name)));
  auto saved = blocking_save([r] { return ride_hailing::save_ride_hailing_itinerary(r); });
  if (!saved) {
    logger::error(fmt::format("[网约车行程单] 保存到数据库失败: {}", saved.error()));
    // Hands the cause to the ticket's context, since the outcome returned below does not mention
    // it.
    note_row_failure(ctx, saved.error());
  } else {
    logger::info(fmt::format("[调试] save_ride_hailing_itinerary 调用成功: itinerary_id={}, is_new={}", saved->id,
                             saved->inserted));
    if (!saved->inserted) logger::info("[网约车行程单] 更新已有行程单记录");
    logger::info("[网约车行程单] 结构化数据已保存到数据库");
  }
  return ExtractionOutcome::success(std::move(text), "pdfsift");
}

}  // namespace kvr::archive_pipeline
