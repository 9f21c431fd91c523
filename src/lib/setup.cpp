#include "lib/setup.h"

#include "archive_record_service/archive_records.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_copies.h"
#include "attachment_downloader/unpack_folder.h"
#include "db/migrations.h"
#include "lib/attachments_link_return.h"
#include "lib/data_dir.h"
#include "lib/legacy_tickets.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "lib/stored_paths.h"
#include "lib/task_runtime.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::lib {

namespace {

void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Runs a killed process left "running" would stay so for good. A failure
// costs nothing but the stale status, so it goes to the log only.
void close_interrupted_runs(util::sqlite::Connection& conn) {
  auto closed = archive_record_service::close_interrupted_archive_runs(conn);
  if (!closed)
    logger::error("[归档任务] 关闭中断的归档任务失败: " + closed.error());
  else if (*closed > 0)
    logger::warn(fmt::format("[归档任务] {} 个归档任务在上次运行中被中断，已标记为失败", *closed));
}

// Steps 9 to 15 of the start: the database, its schema and the built-in row.
// Every failure is logged and ends this part only. The failures also go to
// standard error: without its database every command answers only
// "数据库未初始化", and the log may not even exist (a full disk).
void prepare_database(const std::filesystem::path& db_path, const SetupSteps& steps) {
  const auto fail = [&](const std::string& text) {
    logger::error(text);
    write_stderr(text + "\n");
  };
  if (auto r = init_database(db_path); !r) {
    fail("[数据库] 数据库初始化失败: " + r.error());
    return;
  }
  logger::info("[数据库] 数据库初始化成功");
  auto manager = db::database_manager();
  if (!manager) {
    fail("[数据库] 无法获取数据库管理器");
    return;
  }
  logger::info("[数据库] 开始执行数据库迁移...");
  if (auto r = steps.run_migrations(*manager); !r) {
    fail("[数据库] 数据库迁移失败: " + r.error());
    return;
  }
  logger::info("[数据库] 数据库迁移完成");

  auto guard = manager->connection().lock();
  if (guard.was_poisoned()) {
    logger::warn("[数据库] 数据库锁曾在持有者失败时被毒化，已恢复");
    guard.clear_poison();
  }
  if (auto r = ensure_manual_import_server(*guard); r)
    logger::info("[手工导入] 虚拟服务器初始化完成");
  else
    fail("[手工导入] 虚拟服务器初始化失败: " + r.error());
  close_interrupted_runs(*guard);
}

// Paths into the data folder that an earlier start stored by the folder's
// path without links (`link_free`) are given the path the user gave
// (`given`): the same files now, and still so after the user points a link
// on the way elsewhere. Only paths inside the folder change (every store's:
// lib/stored_paths.h); a failure leaves that store's paths as they were and
// costs only that.
void store_paths_by_the_given_folder(util::sqlite::Connection* conn, const std::filesystem::path& given,
                                     const std::filesystem::path& link_free) {
  const std::string to = path_to_text(given);
  const std::string from = path_to_text(link_free);
  const auto failed = [](const std::string& error) { logger::warn("[数据目录] 更新数据目录内文件的路径失败: " + error); };
  int changed = 0;
  if (conn != nullptr) {
    if (auto rows = rewrite_database_paths(*conn, from, to))
      changed += *rows;
    else
      failed(rows.error());
  }
  if (auto rows = rewrite_tickets_json_paths(given, from, to))
    changed += *rows;
  else
    failed(rows.error());
  if (changed > 0)
    logger::info(fmt::format("[数据目录] {} 个数据目录内文件的路径已由 {} 改为 {}", changed, quoted_path(link_free),
                             quoted_path(given)));
}

// An earlier start moved the user's own `attachments` or `archives` link (or
// folder) aside that the data folder's rule now keeps: a stored path into
// that folder that no longer opens, whose file is in such an aside entry, is
// pointed there again. Only entries the rule accepts are looked into.
void store_paths_into_kept_asides(util::sqlite::Connection* conn, const std::filesystem::path& dir) {
  for (const char* name : {"attachments", "archives"}) {
    std::vector<std::string> kept;
    for (auto& aside : aside_entries(dir, name))
      if (is_kept_private_folder(dir, aside, KeptFolder::may_be_link)) kept.push_back(std::move(aside));
    if (kept.empty()) continue;
    const std::string from = path_to_text(dir / name);
    const std::string low = from + "/";
    const std::string high = from + "0";
    // The path in the first kept aside entry that holds the file, when the
    // stored one does not open.
    const auto moved = [&](const std::string& stored) -> std::optional<std::string> {
      if (!stored.starts_with(low)) return std::nullopt;
      std::error_code ec;
      if (std::filesystem::exists(stored, ec) || ec.value() != 0) return std::nullopt;
      for (const auto& aside : kept) {
        std::string there = path_to_text(dir / aside) + stored.substr(from.size());
        if (std::filesystem::exists(there, ec)) return there;
      }
      return std::nullopt;
    };
    int changed = 0;
    const auto failed = [](const std::string& error) { logger::warn("[数据目录] 更新数据目录内文件的路径失败: " + error); };
    if (conn != nullptr) {
      std::vector<std::pair<std::string, std::string>> rows;  // ticket id, new path
      auto st = conn->prepare("SELECT ticket_record_id, local_path FROM archive_tickets "
                              "WHERE local_path >= ?1 AND local_path < ?2");
      std::expected<void, std::string> done = st ? std::expected<void, std::string>() : std::unexpected(st.error());
      if (done) done = st->bind(1, low);
      if (done) done = st->bind(2, high);
      while (done) {
        auto has = st->step();
        if (!has) done = std::unexpected(has.error());
        if (!has || !*has) break;
        if (auto there = moved(st->column_text(1).value_or("")))
          rows.emplace_back(st->column_text(0).value_or(""), std::move(*there));
      }
      if (done && !rows.empty()) {
        auto tx = util::sqlite::Transaction::begin(*conn, "BEGIN IMMEDIATE");
        done = tx ? std::expected<void, std::string>() : std::unexpected(tx.error());
        for (const auto& [id, there] : rows)
          if (done) done = conn->execute("UPDATE archive_tickets SET local_path = ?1 WHERE ticket_record_id = ?2", there, id);
        if (done) done = tx->commit();
        if (done) changed += static_cast<int>(rows.size());
      }
      if (!done) failed(done.error());
    }
    auto tickets = load_legacy_tickets_in(dir);
    if (tickets) {
      int rows = 0;
      for (auto& t : *tickets) {
        if (!t.attachment_path) continue;
        if (auto there = moved(*t.attachment_path)) {
          t.attachment_path = std::move(*there);
          ++rows;
        }
      }
      if (rows > 0) {
        if (auto saved = save_tickets_in(dir, *tickets); saved)
          changed += rows;
        else
          failed(saved.error());
      }
    }
    if (changed > 0)
      logger::info(fmt::format("[数据目录] {} 个不再能打开的文件路径已改到先前移开的文件夹 {}", changed,
                               quoted_path(dir / kept.front())));
  }
}

// Whether a component of `path` as written is a link.
bool link_on_way(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) return true;
  }
  return false;
}

}  // namespace

SetupResult init_database(const std::filesystem::path& path) {
  auto manager = db::DatabaseManager::create(path);
  if (!manager) return std::unexpected(manager.error());
  if (!db::install_database_manager(std::move(*manager)))
    return std::unexpected(std::string("Invalid parameter name: Database already initialized"));
  return {};
}

SetupResult ensure_manual_import_server(util::sqlite::Connection& conn) {
  auto present = conn.query_int64("SELECT 1 FROM servers WHERE id = 'manual_import_server' LIMIT 1");
  if (present && present->has_value()) return {};
  auto r = conn.execute(
      "INSERT INTO servers (id, name, server_type, server_address, port, username, password, use_ssl, auto_check, "
      "check_interval, is_default, last_connection_time, connection_status)\n"
      "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "manual_import_server", "手工导入", "manual_import", "local", 0, "manual", "", 0, 0, 0, 0, std::nullopt,
      std::nullopt);
  if (!r) return r;
  logger::info("[手工导入] 已创建虚拟服务器记录");
  return {};
}

SetupResult setup_application(const AppHandlePtr& app, const SetupSteps& steps) {
  auto log = std::make_unique<logger::Logger>();
  const auto log_ready = log->init();
  if (!log_ready) write_stderr("初始化日志文件失败: " + log_ready.error() + "\n");
  logger::install_logger(std::move(log));
  logger::info("应用程序启动成功");

  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected("获取数据目录失败: " + dir.error());
  // Unpacking folders a killed run left behind; nothing unpacks before this
  // step, and nothing in the folder is touched before it is judged.
  if (const auto kept = keep_private_subfolder(*dir, "attachments", KeptFolder::may_be_link); !kept)
    attachment_downloader::remove_leftover_unpack_folders(*dir / "attachments");
  else if (kept == KeptFolderError::target_absent)
    logger::warn("[数据目录] " + absent_link_target_text(*dir, "attachments"));
  const auto db_path = *dir / "kvr.db";
  logger::info("[数据库] 数据库路径: " + path_to_text(db_path));
  prepare_database(db_path, steps);
  // Only a link on the way can move: a path written another way without one
  // ("." or ".." back to the same folder) leaves the stored paths as they are.
  // The way is walked again only then.
  if (link_on_way(*dir)) {
    if (auto link_free = resolve_private_folder(*dir); link_free && *link_free != *dir) {
      auto manager = db::database_manager();
      if (!manager) {
        store_paths_by_the_given_folder(nullptr, *dir, *link_free);
      } else {
        auto guard = manager->connection().lock();
        if (guard.was_poisoned()) guard.clear_poison();
        store_paths_by_the_given_folder(&*guard, *dir, *link_free);
      }
    }
  }
  {
    auto manager = db::database_manager();
    if (!manager) {
      store_paths_into_kept_asides(nullptr, *dir);
    } else {
      auto guard = manager->connection().lock();
      if (guard.was_poisoned()) guard.clear_poison();
      store_paths_into_kept_asides(&*guard, *dir);
    }
  }

  // Tickets saved before file keys were kept get theirs beside the program,
  // batch by batch: a heavy user's store is never held for it (a run's copy
  // check waits for it). Unknown (the store cannot say): the next start asks.
  if (auto lacking = archive_record_service::tickets_may_lack_file_keys(); steps.in_background && lacking && *lacking)
    archive_record_service::start_filling_missing_ticket_file_digests(steps.in_background);
  if (!app->show_window("main")) write_stderr("未找到主窗口\n");
  // The user's link that an earlier start moved aside goes back after the
  // window is up: its files may take a while to copy. Nothing saves into the
  // folder until then (no command has run yet, so none is saving now).
  if (attachments_aside_present(*dir) && steps.after_window) {
    hold_attachments_folder(true);
    steps.after_window([app, data = *dir] { put_attachments_link_back(app, data); });
  }
  return {};
}

SetupSteps default_setup_steps() {
  auto on_worker = [](std::function<void()> job) { TaskRuntime::shared().spawn(std::move(job)); };
  return SetupSteps{db::run_migrations, on_worker, on_worker};
}

SetupResult setup_application(const AppHandlePtr& app) { return setup_application(app, default_setup_steps()); }

}  // namespace kvr::lib
