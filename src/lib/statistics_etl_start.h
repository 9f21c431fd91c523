// The start of run_statistics_etl: the call is answered at once and the full
// warehouse refresh runs on a thread of its own that holds the shared
// connection's lock for the whole refresh. Its end and failure reach the
// page only as "statistics-etl-progress" events.
#pragma once

#include "db/connection.h"
#include "db/etl/etl_run.h"
#include "lib/app_handle.h"
#include "lib/invoke.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kvr::lib {

// Payload of "statistics-etl-progress": one report of the refresh.
using EtlProgress = db::etl::EtlProgress;

nlohmann::ordered_json etl_progress_payload(const EtlProgress& p);

// The thread body: locks `connection` (a poisoned lock fails with
// "数据库锁失败: ..." and is not taken over), runs the registered refresh
// (none registered: the not-implemented text) and, on failure, logs
// "[统计ETL] " + the error at ERROR and emits the final error event
// {100, "error", error, true, error}.
void run_statistics_etl(const AppHandlePtr& app, const std::shared_ptr<db::SharedConnection>& connection);

// The dispatcher's path for run_statistics_etl: without a database manager
// the call is rejected with "数据库未初始化" and nothing starts; otherwise a
// detached thread (2 MiB stack) runs run_statistics_etl and the call is
// resolved with null at once. A thread that cannot be started is fatal
// ("failed to spawn thread").
void start_statistics_etl(Invoke call);

}  // namespace kvr::lib
