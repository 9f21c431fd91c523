// The two progress receivers of the warehouse refresh and the registration
// of the refresh as the body of run_statistics_etl.
#pragma once

#include "db/etl/etl_run.h"
#include "lib/app_handle.h"
#include "lib/command_registry.h"

namespace kvr::db::etl {

// Pushes each report unchanged as the "statistics-etl-progress" event.
EtlProgressFn event_progress(lib::AppHandlePtr app);

// The archive post-processing job's receiver: an INFO line and a scan-log
// record "📈 ETL进度 {}%：{}" with progress 80..95 for each report.
EtlProgressFn archive_job_progress(lib::AppHandlePtr app);

// Makes run_full_statistics_etl with event_progress the refresh that the
// run_statistics_etl thread runs.
void register_etl_commands(lib::CommandRegistry& registry);

}  // namespace kvr::db::etl
