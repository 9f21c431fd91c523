/*
 * Rebuilds the statistics warehouse in one write transaction: the tables are emptied, then filled
 * stage by stage on the same connection, and a failing stage rolls the whole run back to the
 * previous contents. A constant table gives each stage its percentage and texts, and its position
 * there selects the loader. Progress goes out before a stage starts, row counts and times are
 * logged after it, and one run id links the log lines with the watermark written last.
 */
#include "db/etl/etl_run.h"

#include "db/etl/stages.h"
#include "db/page_cache.h"
#include "logger/logger.h"
#include "util/crypto.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

namespace kvr::db::etl {

namespace {

using logger::Level;

void info(const std::string& m) { logger::log(Level::Info, m); }
void error(const std::string& m) { logger::log(Level::Error, m); }

// Emptied in this order by the clear batch (summaries before their sources).
constexpr std::array<std::string_view, 12> kClearOrder{
    "dws_etl_watermark",      "dws_day_ticket_count", "dws_day_transport",  "dws_day_stay_nights",
    "dws_day_amount_by_type", "dws_night_grain",      "dwd_cluster_ticket", "dwd_transport_leg",
    "dwd_accommodation_stay", "dwd_ticket_fact",      "dwd_trip_activity",  "dim_ticket_type_group"};

// Opens no transaction of its own: when a DELETE fails midway, the tables emptied before it come
// back only through the caller's rollback.
StageResult<> clear_warehouse(Connection& conn) {
  std::string batch;
  for (std::string_view t : kClearOrder) batch += fmt::format("DELETE FROM {};", t);
  return conn.exec(batch);
}

// Shared by the full refresh and reload_trip_activities, so that both fill the table under the
// same index handling.
StageResult<> load_trip_activities(Connection& conn) {
  return detail::with_indexes_rebuilt_after(conn, "dwd_trip_activity", [&] { return load_dwd_trip_activity(conn); });
}

struct Stage {
  std::string_view key;
  std::uint32_t percent;
  std::string_view message;
  std::string_view table;  // empty: no row count
};

// A row's position is the number run_stage switches on, so a row added or moved here needs its
// case moved too. The keys "dwd_fact" and "dwd_leg" are also compared in run_full_statistics_etl,
// where they trigger the extra distribution logs.
constexpr std::array<Stage, 13> kStages{{
    {"clear", 3, "清空 DWD/DWS...", ""},
    {"dim", 8, "写入票据类型维度...", "dim_ticket_type_group"},
    {"dwd_fact", 18, "抽取 dwd_ticket_fact...", "dwd_ticket_fact"},
    {"dwd_stay", 42, "抽取 dwd_accommodation_stay...", "dwd_accommodation_stay"},
    {"dwd_leg", 58, "抽取 dwd_transport_leg...", "dwd_transport_leg"},
    {"dwd_cluster", 65, "同步 dwd_cluster_ticket...", "dwd_cluster_ticket"},
    {"dwd_trip_activity", 69, "抽取 dwd_trip_activity...", "dwd_trip_activity"},
    {"dws_night", 72, "构建 dws_night_grain...", "dws_night_grain"},
    {"dws_day_amount", 80, "构建 dws_day_amount_by_type...", "dws_day_amount_by_type"},
    {"dws_stay", 86, "构建 dws_day_stay_nights...", "dws_day_stay_nights"},
    {"dws_transport", 90, "构建 dws_day_transport...", "dws_day_transport"},
    {"dws_ticket_count", 94, "构建 dws_day_ticket_count...", "dws_day_ticket_count"},
    {"watermark", 97, "写入 ETL 水位...", ""},
}};

StageResult<> run_stage(std::size_t index, Connection& conn, const std::string& run_id) {
  switch (index) {
    case 0: {
      auto r = clear_warehouse(conn);
      if (!r) error(fmt::format("[统计ETL] clear_warehouse 失败 run_id={}: {}", run_id, r.error()));
      return r;
    }
    case 1: return load_dim_ticket_type_group(conn);
    case 2: return detail::with_indexes_rebuilt_after(conn, "dwd_ticket_fact", [&] { return load_dwd_ticket_fact(conn, run_id); });
    case 3: return detail::with_indexes_rebuilt_after(conn, "dwd_accommodation_stay", [&] { return load_dwd_accommodation_stay(conn); });
    case 4: return detail::with_indexes_rebuilt_after(conn, "dwd_transport_leg", [&] { return load_dwd_transport_leg(conn); });
    case 5: return detail::with_indexes_rebuilt_after(conn, "dwd_cluster_ticket", [&] { return load_dwd_cluster_ticket(conn); });
    case 6: return load_trip_activities(conn);
    case 7: return detail::with_indexes_rebuilt_after(conn, "dws_night_grain", [&] { return load_dws_night_grain(conn); });
    case 8: return load_dws_day_amount_by_type(conn, run_id);
    case 9: return load_dws_day_stay_nights(conn, run_id);
    case 10: return load_dws_day_transport(conn, run_id);
    case 11: return load_dws_day_ticket_count(conn, run_id);
    // Index 12, the last row of kStages; a row appended after it without its own case would land
    // here as well.
    default: return upsert_etl_watermark(conn, run_id);
  }
}

// Issues ROLLBACK if the run leaves its transaction without ending it (an
// exception inside a stage, for instance).
class TransactionGuard {
 public:
  explicit TransactionGuard(Connection& conn) : conn_(conn) {}
  ~TransactionGuard() {
    // SQLite ends the transaction by itself on some errors, a full disk for instance, and a
    // ROLLBACK would then fail, hence the check.
    if (armed_ && conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
  }
  void release() { armed_ = false; }

 private:
  Connection& conn_;
  bool armed_ = true;
};

}  // namespace

// Integer division squeezes the refresh into the 80 to 95 part of the job's scale: 3 gives 80, 42
// gives 80 + 8 = 88, and 80 gives 16, capped to 15, so 95 is reached there and held through 100.
std::uint32_t archive_scan_log_progress(std::uint32_t percent) { return 80 + std::min<std::uint32_t>(percent / 5, 15); }

// For the log only: a failing count is reported as an error line and the refresh continues. The
// table name goes into the SQL text because a name cannot be bound as a parameter, so it must come
// from constants such as kStages.
void log_table_row_count(Connection& conn, std::string_view run_id, std::string_view stage, std::string_view table) {
  auto n = conn.query_int64(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!n) {
    error(fmt::format("[统计ETL] run_id={} stage={} COUNT {} 失败: {}", run_id, stage, table, n.error()));
    return;
  }
  info(fmt::format("[统计ETL] run_id={} stage={} table={} row_count={}", run_id, stage, table, n->value_or(0)));
}

// Begins no transaction, so the caller needs one around it if the old rows are to return when the
// load fails.
std::expected<void, std::string> reload_trip_activities(Connection& conn) {
  if (auto r = conn.exec("DELETE FROM dwd_trip_activity"); !r) return r;
  return load_trip_activities(conn);
}

// In a full refresh the clear stage has already emptied this table, so the plain INSERT applies
// and last_incremental_at is NULL. Where a row still exists, the conflict branch leaves its
// last_incremental_at as it was.
std::expected<void, std::string> upsert_etl_watermark(Connection& conn, std::string_view run_id) {
  const std::string checkpoint = nlohmann::json{{"run_id", run_id}}.dump();
  return conn.execute(
      "INSERT INTO dws_etl_watermark (pipeline_name, last_full_refresh_at, last_incremental_at, checkpoint_json) "
      "VALUES ('statistics_full', datetime('now'), NULL, ?1) "
      "ON CONFLICT(pipeline_name) DO UPDATE SET last_full_refresh_at = excluded.last_full_refresh_at, "
      "checkpoint_json = excluded.checkpoint_json",
      checkpoint);
}

std::expected<void, std::string> run_full_statistics_etl(Connection& conn, const EtlProgressFn& progress) {
  const std::string run_id = util::uuid_v4();
  const std::int64_t start = detail::now_ns();
  info(fmt::format("[统计ETL] ===== 开始全量刷新 run_id={} =====", run_id));

  // Must come before BEGIN, since SQLite refuses a checkpoint inside a write transaction. It is
  // best effort: a failure to prepare or step is passed over, and busy=1 in the log means another
  // connection kept it from finishing. The statement is gone at the end of this block.
  if (auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) {
    auto has = st->step();
    if (has && *has) {
      info(fmt::format("[统计ETL] wal_checkpoint(TRUNCATE) busy={} log_pages={} checkpointed={}",
                       static_cast<std::int32_t>(st->column_int64(0).value_or(0)),
                       static_cast<std::int32_t>(st->column_int64(1).value_or(0)),
                       static_cast<std::int32_t>(st->column_int64(2).value_or(0))));
    }
  }

  // Fails if the connection is already inside a transaction; returning before the guard exists
  // leaves that outer transaction untouched.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    error(fmt::format("[统计ETL] 开启事务失败 run_id={}: {}", run_id, b.error()));
    return std::unexpected(b.error());
  }
  const std::int64_t tx_start = detail::now_ns();
  // Declared before the guard so that it is destroyed after it: a ROLLBACK issued while unwinding
  // runs before the cache object goes.
  ScopedPageCache cache(conn);
  TransactionGuard guard(conn);

  std::optional<std::string> failure;
  for (std::size_t i = 0; i < kStages.size() && !failure; ++i) {
    const Stage& stage = kStages[i];
    // The first stage is timed from the start of the transaction, so its figure includes setting
    // up the page cache.
    const std::int64_t stage_start = i == 0 ? tx_start : detail::now_ns();
    info(fmt::format("[统计ETL] run_id={} progress={}% stage={} msg={}", run_id, stage.percent, stage.key,
                     stage.message));
    // The percentage marks a stage about to begin, so 80 means dws_day_amount_by_type is still to
    // be built. The receiver runs inside the open transaction, which a slow one prolongs and an
    // exception from it rolls back.
    if (progress) progress(EtlProgress{stage.percent, std::string(stage.key), std::string(stage.message), false, {}});
    auto r = run_stage(i, conn, run_id);
    if (!r) {
      failure = r.error();
      break;
    }
    if (!stage.table.empty()) log_table_row_count(conn, run_id, stage.key, stage.table);
    if (stage.key == "dwd_fact") log_line_type_distribution(conn, run_id);
    if (stage.key == "dwd_leg") log_leg_type_distribution(conn, run_id);
    info(fmt::format("[统计ETL] run_id={} stage={} 耗时_ms={}", run_id, stage.key, detail::elapsed_ms(stage_start)));
  }

  // The caller receives the stage's error; a failing rollback is only logged.
  if (failure) {
    error(fmt::format("[统计ETL] 事务将回滚 run_id={} error={}", run_id, *failure));
    auto rb = conn.exec("ROLLBACK");
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    guard.release();
    if (rb)
      info(fmt::format("[统计ETL] 已回滚 run_id={}", run_id));
    else
      error(fmt::format("[统计ETL] 回滚失败 run_id={}: {}", run_id, rb.error()));
    return std::unexpected(*failure);
  }

  info(fmt::format("[统计ETL] 事务内步骤全部完成 run_id={} 自进入事务耗时_ms={}", run_id, detail::elapsed_ms(tx_start)));
  if (auto c = conn.exec("COMMIT"); !c) {
    // A COMMIT refused as busy leaves the transaction open, and the connection would carry it into
    // its next use.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    guard.release();
    error(fmt::format("[统计ETL] 提交事务失败 run_id={}: {}", run_id, c.error()));
    return std::unexpected(c.error());
  }
  guard.release();
  info(fmt::format("[统计ETL] 事务已提交 run_id={} 总耗时_ms={}", run_id, detail::elapsed_ms(start)));
  // Sent only after the commit, so a listener that reloads on it reads the new tables. A failed
  // run never sends it; its last report is that of the stage reached.
  if (progress) progress(EtlProgress{100, "done", "统计层更新完成", true, {}});
  info(fmt::format("[统计ETL] ===== 结束（成功）run_id={} 总耗时_ms={} =====", run_id, detail::elapsed_ms(start)));
  return {};
}

}  // namespace kvr::db::etl
