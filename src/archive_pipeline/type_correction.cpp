// Tickets without a type: the VAT recogniser first, re-typed as toll or
// hotel invoices by their text; the late re-typing after any recognition;
// the ticket's generated name; and the persistence of a re-typing together
// with its mail's recomputed type.
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_cascade.h"
#include "baidu_ocr/vat_invoice.h"
#include "logger/logger.h"
#include "ticket_classifier/ticket_naming.h"
#include "ticket_store/readers.h"
#include "ticket_type_corrector/ticket_type_corrector.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace kvr::archive_pipeline {
namespace {

using archive_record_service::Connection;
using archive_record_service::run_store_operation;

// Applies the toll rule, then the hotel rules, to text of a ticket still
// typed "其他票据"; answers true when the ticket became a hotel invoice.
bool retype_other(TicketFileContext& ctx, const std::string& text) {
  // The edited flag is read once and handed to both rules, so toll and hotel matching judge the
  // ticket by the same state.
  const bool edited = ticket_is_manually_edited(ctx);
  // The toll rule comes first and returns at once, so a text matching both rules becomes a toll
  // invoice. The switch is tested here for the toll rule; the hotel rule below is called either
  // way.
  if (ticket_type_corrector::ocr_type_correction_enabled())
    if (auto rule = ticket_type_corrector::match_toll_invoice_rule(text, "其他票据", edited)) {
      ctx.ticket_type = TicketType::TollInvoice;
      ctx.type_correction = TypeCorrection{"其他票据", std::string(*rule)};
      logger::info(fmt::format("[OCR类型校正] 其他票据 → 路桥费发票 (rule={}) file={}", *rule, ctx.file_name));
      // False although the type changed: the answer only tells callers whether a hotel invoice is
      // to be saved.
      return false;
    }
  if (auto rule = ticket_type_corrector::correct_ocr_ticket_type(text, edited)) {
    ctx.ticket_type = TicketType::HotelInvoice;
    ctx.type_correction = TypeCorrection{"其他票据", std::string(*rule)};
    logger::info(fmt::format("[OCR类型校正] 其他票据 → 酒店发票 (rule={}) file={}", *rule, ctx.file_name));
    return true;
  }
  return false;
}

// Needs ctx.ticket_record_id to be set, since it is dereferenced here. A failed write is logged
// and noted on the context but not returned, so the caller goes on to persist the re-typing.
void write_ticket_name(TicketFileContext& ctx, const std::string& name) {
  auto r = run_store_operation("更新票据名称失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    return conn.execute("UPDATE archive_tickets SET ticket_name = ?1 WHERE ticket_record_id = ?2", name,
                        *ctx.ticket_record_id);
  });
  if (r)
    logger::info(fmt::format("[票据明细] 票据名称已优化: {} -> {}", ctx.file_name, name));
  else {
    logger::error(fmt::format("[票据明细] 更新优化票据名称失败: {}", r.error()));
    note_row_failure(ctx, r.error());
  }
}

// Needs both ctx.type_correction and ctx.ticket_record_id. Ticket type, the former type's row and
// the mail's type change in one store operation, whose body stops at the first error.
void persist_retyping(TicketFileContext& ctx, const std::string& generated_name) {
  const std::string new_type(ticket_type_display_name(ctx.ticket_type));
  const TypeCorrection& c = *ctx.type_correction;
  auto r = run_store_operation("OCR 类型校正失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    if (auto u = conn.execute(
            "UPDATE archive_tickets SET ticket_type = ?1, updated_at = CURRENT_TIMESTAMP WHERE ticket_record_id = ?2",
            new_type, *ctx.ticket_record_id);
        !u)
      return u;
    // The row of the former type goes as a delete takes it, off its stays
    // and ride trips (a folio's row and its stay beside an invoice).
    if (auto u = archive_record_service::drop_row_of_former_type(conn, *ctx.ticket_record_id, c.old_type, new_type);
        !u)
      return u;
    // Read on the same connection after the update above, so the list already carries the ticket's
    // new type when the mail's type is worked out.
    auto tickets = ticket_store::list_archive_tickets_by_email_record_id(conn, ctx.email_record_id);
    if (!tickets) return std::unexpected(tickets.error());
    // With no tickets listed there is nothing to derive a type from: the mail row keeps its type
    // and the operation still succeeds.
    if (tickets->empty()) return {};
    std::string mail_type = tickets->front().ticket_type;
    // The mail takes its tickets' common type, or the general one as soon as two differ. Two
    // tickets of 酒店发票 give 酒店发票; one 酒店发票 beside one 路桥费发票 gives 其他票据.
    for (const auto& t : *tickets)
      if (t.ticket_type != mail_type) {
        mail_type = "其他票据";
        break;
      }
    return conn.execute(
        "UPDATE archive_emails SET ticket_type = ?1, updated_at = CURRENT_TIMESTAMP WHERE email_record_id = ?2",
        mail_type, ctx.email_record_id);
  });
  // The context keeps its new type after a failure; only the stored rows lack it, which the noted
  // row failure records.
  if (!r) {
    logger::error(fmt::format("[OCR类型校正] 持久化失败: {}", r.error()));
    note_row_failure(ctx, r.error());
    return;
  }
  logger::info(fmt::format(
      "[ocr_type_correction] ticket_record_id={} email_record_id={} old_type={} new_type={} rule={} ticket_name={}",
      *ctx.ticket_record_id, ctx.email_record_id, c.old_type, new_type, c.rule, generated_name));
}

}  // namespace

ExtractionOutcome run_other_ticket_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  auto vat = baidu_ocr::baidu_ocr_vat_invoice(ocr, ctx.content);
  if (vat) {
    // The goods lines serve both as the text the rules match and as the extracted text, so they
    // are moved out only after retype_other has read them.
    std::string text = baidu_ocr::format_vat_goods_lines(*vat);
    if (retype_other(ctx, text)) save_corrected_hotel_invoice(ctx, *vat);
    // The bytes are dropped once the recogniser is done with them. Later steps have to read
    // ctx.local_path again, as correct_and_name_ticket does.
    ctx.content.clear();
    return ExtractionOutcome::success(std::move(text), "baidu-ocr-vat");
  }
  logger::info(fmt::format("[PDF提取] 其他票据增值税 OCR 未命中，降级通用 OCR: {} ({})", ctx.file_name, vat.error()));
  // The general recogniser works from the path, so the bytes need not stay in memory during its
  // call. No rule is applied on this branch; correct_and_name_ticket does that with the text
  // returned here.
  ctx.content.clear();
  auto text = baidu_ocr::baidu_ocr_recognize_file(ocr, ctx.local_path, ctx.ticket_type);
  if (!text) return ExtractionOutcome::failure(text.error());
  return ExtractionOutcome::success(std::move(*text), "baidu-ocr");
}

// Runs after recognition, in a fixed order: re-type, generate the name, store the name, store the
// re-typing. The name depends on the type, so re-typing has to come first.
void correct_and_name_ticket(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr, const ExtractionOutcome& outcome) {
  // A failed recognition counts as empty text; the rules and the name generator still run, with
  // the file name and hotel hint left to go by.
  const std::string text = outcome.ok ? outcome.text : std::string();
  // A ticket that run_other_ticket_path has re-typed already carries a correction and is skipped.
  // retype_other stands before the record id test, so the context is re-typed even for a ticket
  // without a row.
  if (!ctx.type_correction && ctx.ticket_type == TicketType::Other)
    if (retype_other(ctx, text) && ctx.ticket_record_id) {
      // The general text has no invoice fields, so the file is recognised again as a VAT invoice.
      // If reading or recognition fails, the hotel type stays and only the invoice is not saved
      // here.
      bool ok = false;
      std::string bytes = read_file_bytes(ctx.local_path, &ok);
      if (ok)
        if (auto vat = baidu_ocr::baidu_ocr_vat_invoice(ocr, bytes))
          save_corrected_hotel_invoice(ctx, *vat);
    }
  const std::string name = ticket_classifier::generate_ticket_file_name(
      static_cast<ticket_classifier::TicketFileKind>(ctx.ticket_type), text, ctx.file_name, ctx.hotel_name_hint);
  // An unchanged name costs no write, and a ticket without a row has nothing to update.
  if (name != ctx.file_name && ctx.ticket_record_id) write_ticket_name(ctx, name);
  if (ctx.ticket_record_id && ctx.type_correction) persist_retyping(ctx, name);
}

}  // namespace kvr::archive_pipeline
