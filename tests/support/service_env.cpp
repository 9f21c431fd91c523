/*
 * Reads a file of KEY=VALUE lines into a map.
 */
#include "support/service_env.h"

#include <cstdlib>
#include <fstream>

namespace kvr::test {

std::optional<std::map<std::string, std::string>> read_service_env(const std::string& file_name) {
  const char* dir = std::getenv("KVR_TEST_RUN_DIR");
  if (dir == nullptr) return std::nullopt;
  std::ifstream in(std::string(dir) + "/" + file_name);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value such as "unix:path=/x" keeps its own. Lines without one
    // are skipped, and a repeated key takes its last value.
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

}  // namespace kvr::test
