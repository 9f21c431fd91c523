/*
 * Answers a statistics refresh request at once and lets a detached thread carry the work. The
 * request's app handle and the shared connection travel to that thread in one heap object, which
 * the thread then owns. There the refresh runs under the connection's lock, and its result comes
 * back as a value, so logging and the error event happen after the lock is released.
 */
#include "lib/statistics_etl_start.h"

#include "lib/command_registry.h"
#include "logger/logger.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace kvr::lib {

namespace {

constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

struct EtlThreadArgs {
  AppHandlePtr app;
  std::shared_ptr<db::SharedConnection> connection;
};

void* etl_thread_main(void* raw) {
  // Takes over the object that start_statistics_etl allocated, so it lives through the run and is
  // freed when the thread ends.
  std::unique_ptr<EtlThreadArgs> args(static_cast<EtlThreadArgs*>(raw));
  run_statistics_etl(args->app, args->connection);
  return nullptr;
}

std::expected<void, std::string> refresh_locked(const AppHandlePtr& app, db::SharedConnection& connection) {
  auto guard = connection.lock();
  if (guard.was_poisoned()) return std::unexpected(std::string("数据库锁失败: poisoned lock: another task failed inside"));
  StatisticsRefresh refresh = command_registry().statistics_refresh();
  if (!refresh) return std::unexpected(not_implemented("run_statistics_etl"));
  try {
    return refresh(*guard, app);
  } catch (const std::exception& e) {
    // Poisons while the lock is still held: after a throw, the next refresh stops at the
    // was_poisoned check above. An error that the refresh returns normally does not poison.
    guard.poison();
    return std::unexpected("统计ETL执行异常: " + std::string(e.what()));
  }
}

}  // namespace

nlohmann::ordered_json etl_progress_payload(const EtlProgress& p) {
  return nlohmann::ordered_json{{"percent", p.percent},
                        {"stage", p.stage},
                        {"message", p.message},
                        {"finished", p.finished},
                        {"error", p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr)}};
}

void run_statistics_etl(const AppHandlePtr& app, const std::shared_ptr<db::SharedConnection>& connection) {
  auto result = refresh_locked(app, *connection);
  if (result) return;
  const std::string& err = result.error();
  logger::log_lazy(logger::Level::Error, [&] { return "[统计ETL] " + err; });
  if (app) app->emit("statistics-etl-progress", etl_progress_payload(EtlProgress{100, "error", err, true, err}));
}

void start_statistics_etl(Invoke call) {
  auto manager = db::database_manager();
  if (!manager) {
    call.respond(std::unexpected(std::string("数据库未初始化")));
    return;
  }
  // The thread gets its own shared_ptr to the connection, since nobody joins it and `call` may be
  // gone before it ends.
  auto* args = new EtlThreadArgs{call.app, manager->shared_connection()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, etl_thread_main, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  // The thread is already running here, so a quick failure can emit its event before this answer
  // goes out.
  call.respond(nlohmann::ordered_json(nullptr));
}

}  // namespace kvr::lib
