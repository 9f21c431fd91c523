// The setup step that the shell runs once when its event loop has started.
#pragma once

#include "lib/app_handle.h"

#include <expected>
#include <string>

namespace kvr::lib {

// Prepares the logger, the database (open, migrate, built-in server row) and
// shows the window "main". Fails only when the data directory cannot be
// resolved ("获取数据目录失败: ..."); every other failure is logged.
std::expected<void, std::string> setup_application(const AppHandlePtr& app);

}  // namespace kvr::lib
