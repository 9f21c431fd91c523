// The hotel clean-up that ends every extraction stage with files: folio
// de-duplication within stays, duplicate folios of no stay, relinking of all
// folios, invoice de-duplication within stays.
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"

#include "archive_record_service/store_operation.h"
#include "hotel_stay/stay_maintenance.h"
#include "lib/scan_log.h"
#include "logger/logger.h"
#include "ticket_dedup/folio_cleanup.h"

#include <fmt/format.h>

namespace kvr::archive_pipeline {

// Runs four passes over the stored hotel data, one after another on blocking workers: folio
// de-duplication, redundant folio removal, relinking of folios, invoice de-duplication. Each pass
// runs whatever came of the one before, and nothing is returned; results go to the scan log and
// the logger. `server` only labels the messages: no pass receives it, so the work is not limited
// to that server's tickets.
void run_hotel_cleanup(const lib::AppHandlePtr& app, const std::string& server) {
  auto say = [&](const std::string& message, std::string_view type) {
    lib::emit_scan_log(app, message, type, server, std::nullopt, 99, server);
  };
  // Reports one de-duplication result. The outer error means the worker task failed, the inner one
  // that the store operation did; a count above zero is a success message and zero an info
  // message.
  auto report_dedup = [&](std::string_view tag, std::expected<std::expected<std::int64_t, std::string>, std::string> r,
                          std::string_view done_fmt, std::string_view none) {
    std::string text;
    if (!r) {
      text = fmt::format("{} 统一去重任务执行失败: {}", tag, r.error());
      say(text, "error");
      logger::error(text);
    } else if (!*r) {
      text = fmt::format("{} 统一去重失败: {}", tag, r->error());
      say(text, "error");
      logger::error(text);
    } else if (**r > 0) {
      // fmt::runtime is needed because the format arrives as a parameter, not as a compile-time
      // constant; it must hold one placeholder, for the count.
      text = fmt::format(fmt::runtime(done_fmt), **r);
      say(text, "success");
      logger::info(text);
    } else {
      say(std::string(none), "info");
      logger::info(none);
    }
  };

  say("[酒店水单] 开始统一去重...", "info");
  report_dedup("[酒店水单]", on_blocking_worker([] {
                 return archive_record_service::run_store_operation(
                     "统一去重事务执行失败: ", [](archive_record_service::Connection& conn) -> std::expected<std::int64_t, std::string> {
                       auto n = ticket_dedup::dedupe_folios_by_stay(conn);
                       if (!n) return std::unexpected(n.error());
                       return static_cast<std::int64_t>(*n);
                     });
               }),
               "[酒店水单] 统一去重完成，删除 {} 条重复水单", "[酒店水单] 统一去重完成，未发现重复水单");

  say("[酒店水单] 清理未关联重复水单...", "info");
  // Unlike the de-duplication passes, a failure here reaches only the logger, and a run that
  // removes nothing leaves no closing message.
  auto redundant = on_blocking_worker([] { return ticket_dedup::cleanup_redundant_folios(); });
  if (!redundant)
    logger::error(fmt::format("[酒店水单] 冗余清理任务失败: {}", redundant.error()));
  else if (!*redundant)
    logger::error(fmt::format("[酒店水单] 冗余清理失败: {}", redundant->error()));
  else if (**redundant > 0)
    say(fmt::format("[酒店水单] 冗余清理完成，软删除 {} 条", **redundant), "success");

  say("[酒店水单] 批量重链住宿...", "info");
  // Folios are relinked after both removals and before the invoice pass, which works within stays
  // and so depends on these links.
  auto relinked = on_blocking_worker([] { return hotel_stay::relink_all_hotel_folios(); });
  // The pair holds the numbers of linked and failed folios; a single failed folio turns the
  // message from success to info.
  if (!relinked)
    logger::error(fmt::format("[酒店水单] 批量重链任务失败: {}", relinked.error()));
  else if (!*relinked)
    logger::error(fmt::format("[酒店水单] 批量重链失败: {}", relinked->error()));
  else
    say(fmt::format("[酒店水单] 批量重链完成: 成功 {} 失败 {}", (*relinked)->first, (*relinked)->second),
        (*relinked)->second == 0 ? "success" : "info");

  say("[酒店发票] 开始统一去重...", "info");
  report_dedup("[酒店发票]", on_blocking_worker([] {
                 return archive_record_service::run_store_operation(
                     "发票统一去重事务执行失败: ",
                     [](archive_record_service::Connection& conn) { return hotel_stay::dedupe_stay_invoices(conn); });
               }),
               "[酒店发票] 统一去重完成，从 {} 个住宿移除重复发票", "[酒店发票] 统一去重完成，未发现重复发票");
}

}  // namespace kvr::archive_pipeline
