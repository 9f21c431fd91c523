/*
 * Connects four page commands to the server and ticket stores. Each handler turns its named
 * argument into a typed list where it needs one, calls the store's function and converts the
 * outcome to JSON, while an error text goes back unchanged. A successful save answers null.
 */
#include "lib/store_commands.h"

#include "lib/args.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "lib/legacy_tickets.h"

namespace kvr::lib {

namespace {

CommandResult load_servers(const CommandCall&) {
  // The page's load, with the user at the screen: the one that may ask to
  // unlock a locked keyring.
  auto list = load_email_servers(KeyringUnlock::ask_once);
  if (!list) return std::unexpected(list.error());
  return email_servers_json(*list);
}

CommandResult save_servers(const CommandCall& call) {
  Args args(call.name, call.args);
  // A missing or unreadable "servers" argument ends the command here, before the store is touched.
  auto list = args.required<std::vector<EmailServer>>("servers");
  if (!list) return std::unexpected(list.error());
  if (auto ok = save_email_servers(std::move(*list)); !ok) return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

CommandResult load_tickets(const CommandCall&) {
  auto list = load_legacy_tickets();
  if (!list) return std::unexpected(list.error());
  return util::json::to_json(*list);
}

CommandResult save_tickets(const CommandCall& call) {
  Args args(call.name, call.args);
  auto list = args.required<std::vector<Ticket>>("tickets");
  if (!list) return std::unexpected(list.error());
  // The folder is resolved only after the list has been read, so a bad "tickets" argument is the
  // error reported first.
  auto dir = resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto ok = save_tickets_in(*dir, *list); !ok) return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_store_commands(CommandRegistry& r) {
  r.add("load_servers", load_servers);
  r.add("save_servers", save_servers);
  r.add("load_tickets", load_tickets);
  r.add("save_tickets", save_tickets);
}

}  // namespace kvr::lib
