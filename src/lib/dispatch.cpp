/*
 * Looks up each call's name in the command table and lets the entry's run mode choose where it
 * runs: on the calling thread, through start_statistics_etl, or as a task on the shared runtime.
 * In the first and last modes the registry supplies the body, and a blocking body's result or
 * exception becomes the one answer.
 */
#include "lib/dispatch.h"

#include "lib/command_registry.h"
#include "lib/command_table.h"
#include "lib/statistics_etl_start.h"
#include "lib/task_runtime.h"
#include "logger/logger.h"

#include <exception>
#include <utility>

namespace kvr::lib {

namespace {

// Runs a blocking body; an exception that escapes it becomes an error answer
// (the page always gets one answer).
CommandResult run_body(const CommandBody& body, const CommandCall& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    logger::log_lazy(logger::Level::Error, [&] { return "[命令] " + call.name + " 执行异常: " + e.what(); });
    return std::unexpected("命令执行异常: " + std::string(e.what()));
  } catch (...) {
    logger::log_lazy(logger::Level::Error, [&] { return "[命令] " + call.name + " 执行异常"; });
    return std::unexpected(std::string("命令执行异常"));
  }
}

void run_task(Invoke call) {
  // Looked up before the moves below take call.name away; later steps read cc.name instead.
  CommandRegistry::Entry entry = command_registry().find(call.name);
  CommandCall cc{std::move(call.name), std::move(call.args), std::move(call.app), std::move(call.cancel)};
  if (entry.async_body) {
    try {
      // An async body takes the responder with it, so this function cannot answer after this
      // point.
      entry.async_body(std::move(cc), std::move(call.respond));
    } catch (...) {
      // The body owns the responder once it is called; nothing safe to add.
    }
    return;
  }
  if (!entry.body) {
    call.respond(std::unexpected(not_implemented(cc.name)));
    return;
  }
  call.respond(run_body(entry.body, cc));
}

}  // namespace

bool dispatch_command(Invoke call) {
  const CommandInfo* info = find_command(call.name);
  if (!info) return false;
  switch (info->mode) {
    case RunMode::AtOnce: {
      // Runs before dispatch_command returns, so a slow body here holds up the caller.
      CommandRegistry::Entry entry = command_registry().find(info->name);
      CommandCall cc{std::move(call.name), std::move(call.args), std::move(call.app), std::move(call.cancel)};
      call.respond(entry.body ? run_body(entry.body, cc) : CommandResult(std::unexpected(not_implemented(cc.name))));
      return true;
    }
    case RunMode::OwnThread:
      start_statistics_etl(std::move(call));
      return true;
    case RunMode::Task:
      // The lambda is mutable so that it can move its captured call out, which makes it good for
      // one run.
      TaskRuntime::shared().spawn([call = std::move(call)]() mutable { run_task(std::move(call)); });
      return true;
  }
  return false;
}

}  // namespace kvr::lib
