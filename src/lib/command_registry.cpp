/*
 * Checks each body against the command table, stores it under the table's own name and hands out
 * copies. Writers take the shared mutex exclusively, while lookups share it. The lock is released
 * before a caller runs its copy, so a slow body does not hold up lookups or registrations.
 */
#include "lib/command_registry.h"

#include "lib/command_table.h"

#include <mutex>

namespace kvr::lib {

std::string not_implemented(std::string_view name) { return "该功能尚未实现: " + std::string(name); }

bool CommandRegistry::add(std::string_view name, CommandBody body) {
  const CommandInfo* info = find_command(name);
  if (!info || info->mode == RunMode::OwnThread || !body) return false;
  std::unique_lock<std::shared_mutex> g(mutex_);
  // The key is info->name, not the argument: the map holds views, and the caller's text may be
  // gone later.
  bodies_[info->name] = Entry{std::move(body), nullptr};
  return true;
}

bool CommandRegistry::add_async(std::string_view name, AsyncCommandBody body) {
  const CommandInfo* info = find_command(name);
  if (!info || info->mode != RunMode::Task || !body) return false;
  std::unique_lock<std::shared_mutex> g(mutex_);
  bodies_[info->name] = Entry{nullptr, std::move(body)};
  return true;
}

CommandRegistry::Entry CommandRegistry::replace(std::string_view name, Entry entry) {
  const CommandInfo* info = find_command(name);
  if (!info) return Entry{};
  std::unique_lock<std::shared_mutex> g(mutex_);
  // operator[] makes an empty entry for a name without a body, which find answers just like a
  // missing one.
  Entry old = bodies_[info->name];
  bodies_[info->name] = std::move(entry);
  return old;
}

void CommandRegistry::set_statistics_refresh(StatisticsRefresh refresh) {
  std::unique_lock<std::shared_mutex> g(mutex_);
  refresh_ = std::move(refresh);
}

CommandRegistry::Entry CommandRegistry::find(std::string_view name) const {
  std::shared_lock<std::shared_mutex> g(mutex_);
  auto it = bodies_.find(name);
  return it == bodies_.end() ? Entry{} : it->second;
}

StatisticsRefresh CommandRegistry::statistics_refresh() const {
  std::shared_lock<std::shared_mutex> g(mutex_);
  return refresh_;
}

CommandRegistry& command_registry() {
  // Built once even when threads race here, and never deleted, so threads still running at exit
  // can use it.
  static CommandRegistry* registry = [] {
    auto* r = new CommandRegistry();
    register_all_commands(*r);
    return r;
  }();
  return *registry;
}

}  // namespace kvr::lib
