// Hotel invoices: VAT recognition, the toll re-typing, the hotel_invoices row
// with its goods lines (its save links the stay), the general recogniser as
// fallback for the text.
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/archive_tickets.h"
#include "baidu_ocr/vat_invoice.h"
#include "logger/logger.h"
#include "ticket_store/hotel_invoice_store.h"
#include "ticket_type_corrector/ticket_type_corrector.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kvr::archive_pipeline {
namespace {

using baidu_ocr::Cells;
using baidu_ocr::VatInvoiceResult;
using baidu_ocr::VatInvoiceWords;

// Recognises a hotel invoice as a VAT invoice, saves it with its goods lines and returns those
// lines as the ticket text. run_hotel_invoice_path first checks whether the goods text marks a
// toll invoice; if so, it changes the type on the context and saves no hotel row. When VAT
// recognition fails, a general recogniser supplies the text alone. save_corrected_hotel_invoice
// stores a row from a VAT result the caller already has, through the same record builder.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Makes one item for each name cell and looks up the other columns by the same index. A missing
// amount becomes an empty string, a missing quantity or price null: with two names and no second
// price, the second item has "price": null. Without names the result is "[]".
std::string hotel_items_json(const VatInvoiceWords& w) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  if (w.CommodityName)
    for (std::size_t i = 0; i < w.CommodityName->size(); ++i) {
      nlohmann::ordered_json item;
      item["name"] = (*w.CommodityName)[i].word.value_or("");
      item["amount"] = cell_word(w.CommodityAmount, i).value_or("");
      item["quantity"] = text_or_null(cell_word(w.CommodityNum, i));
      item["price"] = text_or_null(cell_word(w.CommodityPrice, i));
      items.push_back(std::move(item));
    }
  // The replace handler keeps invalid UTF-8 in recognised words from throwing during the dump.
  return items.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ticket_store::HotelInvoice hotel_invoice_record(const std::string& ticket_record_id, const VatInvoiceWords& w) {
  ticket_store::HotelInvoice r = invoice_row_from_vat(ticket_record_id, w);
  r.items_json = hotel_items_json(w);
  return r;
}

bool has_words(const VatInvoiceResult& r) { return r.words_result.has_value(); }

}  // namespace

// Reads the flag from the stored ticket. No record id, a failed lookup and no row all count as not
// edited, so none of them marks the ticket as edited by hand.
bool ticket_is_manually_edited(const TicketFileContext& ctx) {
  if (!ctx.ticket_record_id) return false;
  auto rows = archive_record_service::fetch_archive_ticket_by_record_id(*ctx.ticket_record_id);
  return rows && !rows->empty() && rows->front().is_manually_edited;
}

ExtractionOutcome run_hotel_invoice_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  auto vat = baidu_ocr::baidu_ocr_vat_invoice(ocr, ctx.content);
  if (!vat) {
    logger::error(fmt::format("[酒店发票] 百度OCR识别失败: {}", vat.error()));
    // The fallback gives text only: without VAT fields there is nothing to build a row from, so
    // neither the toll check nor a save takes place.
    auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, ctx.ticket_type);
    if (!text) return ExtractionOutcome::failure(fmt::format("OCR识别失败: {} | {}", vat.error(), text.error()));
    return ExtractionOutcome::success(std::move(*text), "baidu-ocr");
  }
  std::string text = baidu_ocr::format_vat_goods_lines(*vat);
  // Must run before the save, so that a toll invoice leaves no hotel invoice row. The new type and
  // the rule that matched are left on the context for the caller.
  if (ticket_type_corrector::ocr_type_correction_enabled())
    if (auto rule = ticket_type_corrector::match_toll_invoice_rule(text, "酒店发票", ticket_is_manually_edited(ctx))) {
      ctx.ticket_type = TicketType::TollInvoice;
      ctx.type_correction = TypeCorrection{"酒店发票", std::string(*rule)};
      logger::info(fmt::format("[OCR类型校正] 酒店发票 → 路桥费发票 (rule={}) file={}", *rule, ctx.file_name));
      return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
    }
  // Without a record id or recognised words there is no row to save, but the formatted text is
  // still a success.
  if (!ctx.ticket_record_id || !has_words(*vat)) return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
  auto record = hotel_invoice_record(*ctx.ticket_record_id, *vat->words_result);
  logger::info(fmt::format("[调试] 开始调用 create_or_update_hotel_invoice, seller_name={}, invoice_date={}, "
                           "invoice_number={}",
                           record.seller_name.value_or(""), record.invoice_date.value_or(""),
                           record.invoice_number.value_or("")));
  auto result = blocking_save([record] { return ticket_store::save_hotel_invoice(record); });
  if (!result) {
    logger::error(fmt::format("[酒店发票] 保存到数据库失败: {}", result.error()));
    note_row_failure(ctx, result.error());
  } else {
    logger::info(fmt::format("[调试] save_hotel_invoice 调用成功: invoice_id={}, is_new={}", result->invoice_id,
                             result->inserted));
    if (!result->inserted) logger::info("[酒店发票] 更新已有发票记录");
    // When the save reports a kept ticket, this file is marked as a copy of it.
    if (result->kept) ctx.copy_of = result->kept;
    logger::info("[酒店发票] 结构化数据已保存到数据库（住宿关联已在 save_hotel_invoice 内执行，失败会记错误日志）");
  }
  return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
}

// Makes no recogniser call of its own. Does nothing without words or a record id; a failed save is
// logged and noted on the context, as the caller gets no result back.
void save_corrected_hotel_invoice(TicketFileContext& ctx, const VatInvoiceResult& vat) {
  if (!has_words(vat) || !ctx.ticket_record_id) return;
  auto record = hotel_invoice_record(*ctx.ticket_record_id, *vat.words_result);
  auto result = blocking_save([record] { return ticket_store::save_hotel_invoice(record); });
  if (!result) {
    logger::error(fmt::format("[酒店发票] OCR校正后保存失败: {}", result.error()));
    note_row_failure(ctx, result.error());
  } else {
    logger::info(fmt::format("[酒店发票] OCR校正后结构化数据已保存: invoice_id={}, is_new={}", result->invoice_id,
                             result->inserted));
    if (result->kept) ctx.copy_of = result->kept;
  }
}

}  // namespace kvr::archive_pipeline
