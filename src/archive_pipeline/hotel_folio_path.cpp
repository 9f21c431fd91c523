// Hotel folios: the folio from the PDF, completed or replaced by general OCR
// when the PDF gives too little, saved as the ticket's hotel_folios row and
// linked into a hotel stay.
#include "archive_pipeline/path_helpers.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/duplicate_tickets.h"
#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/store_operation.h"
#include "baidu_ocr/general_text.h"
#include "logger/logger.h"
#include "pdf_extractor/folio_driver.h"
#include "pdf_extractor/folio_parser.h"
#include "pdf_extractor/record_render.h"
#include "ticket_store/hotel_folio_store.h"
#include "util/text.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace kvr::archive_pipeline {
namespace {

using pdf_extractor::ParsedHotelFolio;

// Reads a hotel folio into ticket text and, if the ticket has a record id, saves its row and links
// it to a stay. run_hotel_folio_path starts from the PDF; what that yields decides whether general
// OCR is skipped, completes a folio without a hotel name, or replaces it. save_and_link first asks
// whether the user deleted this same folio before, and only then writes the row and links it.
// Failures in saving or linking are noted on the context and leave the text outcome a success.
bool usable_name(const std::optional<std::string>& v) { return v && !util::text::trim(*v).empty(); }

// Tells a folio worth completing from an empty one. A folio number or currency alone does not
// count, so such a folio is replaced by the OCR reading.
bool partial_content(const ParsedHotelFolio& f) {
  return f.hotel_name || f.guest_name || f.room_number || f.check_in_date || f.check_out_date || f.total_amount ||
         !f.charges.empty();
}

std::string dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

// A folio's log copy: at most 2000 bytes cut on a character boundary.
std::string log_copy(const std::string& text) {
  // The limit is in bytes, the reported total in characters: 1000 Chinese characters of 3 bytes
  // each are 3000 bytes, so about 666 are kept and the note says 1000.
  if (text.size() <= 2000) return text;
  return fmt::format("{}... [截断，共{}字符]", util::text::truncate_bytes(text, 2000), util::text::char_count(text));
}

// A folio the user deleted stays deleted when it arrives again (another
// rendering of it: the same folio number, hotel, dates and total, as the
// save writes them): the ticket made for the file goes, its file that
// folio's copy. True when so.
bool folio_the_user_deleted_again(TicketFileContext& ctx, const ticket_store::HotelFolio& record) {
  // The comparison needs the values in the form in which the save stores them, so a copy is
  // normalised; the caller's record stays as it was.
  ticket_store::HotelFolio values = record;
  ticket_store::normalize_folio_dates(values);
  const archive_record_service::FolioFields fields{values.folio_number, values.hotel_name, values.check_in_date,
                                                   values.check_out_date, ticket_store::backfilled_total_amount(values)};
  const std::string ticket = *ctx.ticket_record_id;
  // Lookup and hand-over run in one store operation on the same connection. The values are
  // captured by copy for the worker; the inner lambda may use references because it runs inside
  // that job.
  auto kept = blocking_save([fields, ticket] {
    return archive_record_service::run_store_operation(
        "核对已删除的水单失败: ",
        [&](archive_record_service::Connection& conn) -> archive_record_service::RowResult<
                                                          std::optional<archive_record_service::CopiedTicket>> {
          auto deleted = archive_record_service::folio_the_user_deleted(conn, fields, ticket);
          // Passes on either the lookup's error or its empty result, which means that no deleted
          // folio matches and nothing is changed.
          if (!deleted || !*deleted) return deleted;
          if (auto r = archive_record_service::keep_earlier_ticket(conn, ticket, **deleted); !r)
            return std::unexpected(r.error());
          return deleted;
        });
  });
  // A failed check counts as not deleted: the failure is noted and the caller goes on to save the
  // folio.
  if (!kept) {
    logger::error(fmt::format("[酒店水单] {}", kept.error()));
    note_row_failure(ctx, kept.error());
    return false;
  }
  if (!*kept) return false;
  logger::info(fmt::format("[酒店水单] 与用户已删除的水单 {} 是同一份水单，不再恢复", (*kept)->ticket_record_id));
  // Marks the file as a copy of the deleted folio's ticket, with the details the store operation
  // returned.
  ctx.copy_of = std::move(*kept);
  return true;
}

// Needs ctx.ticket_record_id to be set. `from_ocr` changes only the log wording, not what is
// stored.
void save_and_link(TicketFileContext& ctx, const ParsedHotelFolio& f, bool from_ocr) {
  ticket_store::HotelFolio record;
  record.ticket_record_id = *ctx.ticket_record_id;
  record.hotel_name = f.hotel_name;
  record.guest_name = f.guest_name;
  record.room_number = f.room_number;
  record.check_in_date = f.check_in_date;
  record.check_out_date = f.check_out_date;
  record.folio_number = f.folio_number;
  record.total_amount = f.total_amount;
  record.currency = f.currency.value_or("CNY");
  // Without charges the JSON field stays unset; no empty list is written.
  if (!f.charges.empty()) record.charges_json = baidu_ocr::serialize_charge_items(f.charges);
  // Must come before the save, or a folio the user deleted would be stored again.
  if (folio_the_user_deleted_again(ctx, record)) return;
  if (from_ocr)
    logger::info(fmt::format("[调试-OCR水单] 开始调用 save_hotel_folio, hotel_name={}", f.hotel_name.value_or("")));
  else
    logger::info(fmt::format("[调试] 开始调用 create_or_update_hotel_folio, hotel_name={}, check_in={}, check_out={}",
                             f.hotel_name.value_or(""), f.check_in_date.value_or(""), f.check_out_date.value_or("")));
  auto saved = blocking_save([record] { return ticket_store::save_hotel_folio(record); });
  const char* tag = from_ocr ? "[OCR水单]" : "[酒店水单]";
  if (!saved) {
    logger::error(fmt::format("{} 保存到数据库失败: {}", tag, saved.error()));
    note_row_failure(ctx, saved.error());
    return;
  }
  if (from_ocr) {
    logger::info(fmt::format("[调试-OCR水单] save_hotel_folio 调用成功: folio_id={}, is_new={}", saved->folio_id,
                             saved->is_new));
  } else {
    logger::info(
        fmt::format("[调试] save_hotel_folio 调用成功: folio_id={}, is_new={}", saved->folio_id, saved->is_new));
    if (!saved->is_new) logger::info("[酒店水单] 更新已有水单记录");
    logger::info("[酒店水单] 结构化数据已保存到数据库");
  }
  const std::string folio_id = saved->folio_id;
  // Linking needs the folio id, so it follows the save as a step of its own. If it fails, the row
  // is already stored and stays; only the missing link is noted.
  auto linked = on_blocking_worker([folio_id, record] {
    return archive_record_service::link_folio_to_stay_in_transaction(folio_id, record);
  });
  // Folds the two error levels, worker task and linking, into one optional cause, so both are
  // handled alike below.
  const std::optional<std::string> unlinked = !linked    ? std::optional(linked.error())
                                              : !*linked ? std::optional(linked->error())
                                                         : std::nullopt;
  if (unlinked) {
    logger::error(fmt::format("{} 关联住宿记录失败: {}", tag, *unlinked));
    note_row_failure(ctx, *unlinked);
  }
}

}  // namespace

// The method label tells the way taken: "pdfsift" for a folio from the PDF, even if OCR added to
// it, "baidu-ocr-folio" for one parsed from OCR text, "baidu-ocr-raw" for OCR text kept as it is.
// It fails only when OCR was needed for the text and failed as well.
ExtractionOutcome run_hotel_folio_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr) {
  auto folio = blocking_save([path = ctx.local_path] { return pdf_extractor::extract_hotel_folio_pdf(path); });
  if (!folio) {
    logger::error(fmt::format("[PDF提取-酒店水单] pdfsift 提取失败: {}，尝试使用百度OCR通用识别", folio.error()));
    // When the PDF cannot be read, the OCR text is returned without being parsed, so no folio row
    // is written on this branch.
    auto lines = baidu_ocr::baidu_ocr_general_basic(ocr, read_file_bytes(ctx.local_path));
    if (!lines) {
      logger::error(fmt::format("[PDF提取-酒店水单] 百度OCR通用识别也失败: {}", lines.error()));
      return ExtractionOutcome::failure(
          fmt::format("pdfsift 提取失败: {}，百度OCR也失败: {}", folio.error(), lines.error()));
    }
    std::string text = join_lines(*lines);
    logger::info(fmt::format("[PDF提取-酒店水单] 百度OCR通用识别成功，提取字符数: {}", util::text::char_count(text)));
    return ExtractionOutcome::success(std::move(text), "baidu-ocr-raw");
  }
  ParsedHotelFolio& f = *folio;
  // No usable hotel name, but other data such as an amount or a room number: OCR is asked to fill
  // the gaps. If that fails or finds no name, the folio is still saved as it stands.
  if (!usable_name(f.hotel_name) && partial_content(f)) {
    logger::warn("[PDF提取-酒店水单] pdfsift 已提取金额/明细但缺少酒店名，尝试百度OCR补全");
    auto lines = baidu_ocr::baidu_ocr_general_basic(ocr, read_file_bytes(ctx.local_path));
    if (!lines) {
      logger::warn(fmt::format("[PDF提取-酒店水单] 缺少酒店名时百度OCR补全失败: {}", lines.error()));
    } else {
      // Merges into the PDF folio in place, since `f` refers to it; the rendering and the save at
      // the end see the completed values.
      pdf_extractor::merge_folio_parse_results(f, pdf_extractor::parse_hotel_folio_ocr_text(join_lines(*lines)));
      if (usable_name(f.hotel_name))
        logger::info(fmt::format("[PDF提取-酒店水单] OCR 补全酒店名: {}", *f.hotel_name));
      else
        logger::warn("[PDF提取-酒店水单] OCR 补全后仍缺少酒店名，将依赖发票同金额匹配归集");
    }
  } else if (!usable_name(f.hotel_name)) {
    // Nothing useful came from the PDF, so the OCR reading replaces the folio instead of being
    // merged into it.
    logger::warn("[PDF提取-酒店水单] pdfsift 未提取到有效信息，尝试使用百度OCR通用识别作为备用方案");
    auto lines = baidu_ocr::baidu_ocr_general_basic(ocr, read_file_bytes(ctx.local_path));
    if (!lines) {
      logger::error(fmt::format("[PDF提取-酒店水单] 百度OCR通用识别失败: {}", lines.error()));
      // Nothing was read from the folio at all: that is a failure, with the reason.
      return ExtractionOutcome::failure(fmt::format("水单内容无法识别: {}", lines.error()));
    }
    std::string text = join_lines(*lines);
    logger::info(fmt::format("[PDF提取-酒店水单] 百度OCR通用识别成功，提取字符数: {}", util::text::char_count(text)));
    logger::info(fmt::format("[PDF提取-酒店水单] ====== OCR原始文本开始 ======\n{}\n====== OCR原始文本结束 ======",
                             log_copy(text)));
    ParsedHotelFolio parsed = pdf_extractor::parse_hotel_folio_ocr_text(text);
    std::string listing;
    for (const auto& c : parsed.charges) {
      if (!listing.empty()) listing += '\n';
      listing += fmt::format("  - 日期:{} 描述:{} 金额:{}", dash(c.date), dash(c.description), dash(c.amount));
    }
    if (listing.empty()) listing = "无消费明细";
    logger::info(fmt::format(
        "[PDF提取-酒店水单] ====== 解析后的水单信息 ======\n酒店名称: {}\n客人姓名: {}\n房号: {}\n入住日期: {}\n离店日期: "
        "{}\n水单号: {}\n总金额: {}\n消费明细:\n{}\n====== 水单信息结束 ======",
        dash(parsed.hotel_name), dash(parsed.guest_name), dash(parsed.room_number), dash(parsed.check_in_date),
        dash(parsed.check_out_date), dash(parsed.folio_number), dash(parsed.total_amount), listing));
    // A hotel or guest name is required before a row is written. OCR text that yields only a
    // total, for example, is returned raw and stores nothing.
    if (!parsed.hotel_name && !parsed.guest_name) {
      logger::warn("[PDF提取-酒店水单] 无法从OCR文本解析水单信息，保存原始OCR文本");
      return ExtractionOutcome::success(std::move(text), "baidu-ocr-raw");
    }
    logger::info("[PDF提取-酒店水单] 从OCR文本成功解析水单信息");
    if (ctx.ticket_record_id) save_and_link(ctx, parsed, true);
    return ExtractionOutcome::success(pdf_extractor::render_hotel_folio_text(parsed), "baidu-ocr-folio");
  }
  std::string rendered = pdf_extractor::render_hotel_folio_text(f);
  // Reached with a hotel name from the PDF or with partial content after the OCR attempt, so the
  // row may lack a hotel name.
  if (ctx.ticket_record_id) save_and_link(ctx, f, false);
  return ExtractionOutcome::success(std::move(rendered), "pdfsift");
}

}  // namespace kvr::archive_pipeline
