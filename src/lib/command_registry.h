// Where command bodies are plugged in. Every name of the command table
// (command_table.h) has at most one body; a name without one answers
// "该功能尚未实现: " + the name. An area registers its bodies in a function
// of its own, `register_<area>_commands(CommandRegistry&)`, which
// register_all_commands (command_registrations.cpp) calls after the core's
// own, so an area's body replaces a core placeholder of the same name:
//
//   void register_ticket_commands(lib::CommandRegistry& r) {
//     r.add("get_ticket_detail", [](const lib::CommandCall& call) -> lib::CommandResult {
//       lib::Args args(call.name, call.args);           // lib/args.h
//       auto id = args.required<std::string>("ticketRecordId");
//       if (!id) return std::unexpected(id.error());    // the exact argument error
//       ...                                             // may block: runs on a worker
//     });
//   }
#pragma once

#include "lib/app_handle.h"
#include "lib/invoke.h"
#include "util/sqlite.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvr::lib {

// What a body receives: the command's name, the page's argument object and
// the application handle (events, dialogs), and the call's cancel.
struct CommandCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  AppHandlePtr app;
  CancelToken cancel;  // cancelled when the caller gave up on the call (the bridge's 504)
};

// A body that runs to its end on a worker of the task runtime (or, for the
// at-once commands, on the dispatching thread) and returns the answer. It may
// block on the database, files or the network.
using CommandBody = std::function<CommandResult(const CommandCall&)>;

// A body that must not block: it starts its work and answers through
// `respond`, exactly once, possibly later from another thread (for example
// after waiting on TaskRuntime::run_after).
using AsyncCommandBody = std::function<void(CommandCall, Responder)>;

// The full warehouse refresh that the run_statistics_etl thread runs on the
// locked shared connection (events through the handle).
using StatisticsRefresh = std::function<std::expected<void, std::string>(util::sqlite::Connection&, const AppHandlePtr&)>;

// "该功能尚未实现: " + name.
std::string not_implemented(std::string_view name);

class CommandRegistry {
 public:
  struct Entry {
    CommandBody body;
    AsyncCommandBody async_body;
    explicit operator bool() const { return body || async_body; }
  };

  // Sets the body of a table command, replacing an earlier one. False (the
  // body is dropped) when the name is not in the table or its run mode does
  // not take a body of this kind (at-once commands take only CommandBody;
  // run_statistics_etl takes set_statistics_refresh instead).
  bool add(std::string_view name, CommandBody body);
  bool add_async(std::string_view name, AsyncCommandBody body);
  void set_statistics_refresh(StatisticsRefresh refresh);

  // Puts `entry` (possibly empty) in place of the name's body and returns the
  // one it replaces; tests use it to plug in a body for a while.
  Entry replace(std::string_view name, Entry entry);

  // A copy of the registered body (empty when none).
  Entry find(std::string_view name) const;
  StatisticsRefresh statistics_refresh() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string_view, Entry> bodies_;  // keys point into the table
  StatisticsRefresh refresh_;
};

// The process-wide registry, filled by register_all_commands on first use.
CommandRegistry& command_registry();

// Calls every area's registration function (command_registrations.cpp).
void register_all_commands(CommandRegistry& registry);

}  // namespace kvr::lib
