#include "logger/logger.h"

namespace kvr::logger {

// Placeholder until the file logger lands: drops every line.
void log(Level, std::string_view) {}

}  // namespace kvr::logger
