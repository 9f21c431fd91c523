// The backend commands the page may call: 99 names in their registration
// order, each with the way its body runs. The table is fixed at build time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kvr::lib {

enum class RunMode {
  Task,       // a detached task on the shared task runtime
  AtOnce,     // inside the dispatcher, on the calling thread
  OwnThread,  // answered at once; the work runs on a thread of its own
};

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

inline constexpr std::size_t kCommandCount = 99;

// The table in registration order.
const std::array<CommandInfo, kCommandCount>& command_table();

// The entry whose name equals `name` byte for byte, or null.
const CommandInfo* find_command(std::string_view name);

}  // namespace kvr::lib
