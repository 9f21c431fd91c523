// The process-wide logger: one file per start under <data dir>/logs, each line
// "[local timestamp] [LEVEL] message". Calls before the logger is installed,
// or in a run whose file failed to open, write nothing. Thread-safe.
#pragma once

#include <string_view>

namespace kvr::logger {

enum class Level { Info, Warn, Debug, Error };

void log(Level level, std::string_view message);
inline void info(std::string_view m) { log(Level::Info, m); }
inline void warn(std::string_view m) { log(Level::Warn, m); }
inline void debug(std::string_view m) { log(Level::Debug, m); }
inline void error(std::string_view m) { log(Level::Error, m); }

}  // namespace kvr::logger
