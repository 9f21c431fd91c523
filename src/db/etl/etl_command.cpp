/*
 * Ties the full statistics refresh to the application: each factory turns a report into what its
 * watcher expects, an event or a log line with a scan-log record, and the registration hands the
 * registry a body that builds its receiver anew for each run.
 */
#include "db/etl/etl_command.h"

#include "lib/scan_log.h"
#include "lib/statistics_etl_start.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::db::etl {

EtlProgressFn event_progress(lib::AppHandlePtr app) {
  return [app = std::move(app)](EtlProgress p) {
    // Without an app handle the report is dropped and the refresh goes on.
    if (app) app->emit("statistics-etl-progress", lib::etl_progress_payload(p));
  };
}

EtlProgressFn archive_job_progress(lib::AppHandlePtr app) {
  return [app = std::move(app)](EtlProgress p) {
    logger::info(fmt::format("[统计ETL] 进度: {}% - {}", p.percent, p.message));
    lib::emit_scan_log(app, fmt::format("📈 ETL进度 {}%：{}", p.percent, p.message), "info", std::nullopt, std::nullopt,
                       archive_scan_log_progress(p.percent), std::nullopt);
  };
}

void register_etl_commands(lib::CommandRegistry& registry) {
  registry.set_statistics_refresh([](util::sqlite::Connection& conn, const lib::AppHandlePtr& app) {
    return run_full_statistics_etl(conn, event_progress(app));
  });
}

}  // namespace kvr::db::etl
