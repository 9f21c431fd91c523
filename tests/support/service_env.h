// The KEY=VALUE file a test service script (tools/services/*.sh) writes into
// $KVR_TEST_RUN_DIR for the tests.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kvr::test {

// The values of $KVR_TEST_RUN_DIR/<file_name>; nullopt when the folder is not
// set or the file is absent (the service is not running).
std::optional<std::map<std::string, std::string>> read_service_env(const std::string& file_name);

}  // namespace kvr::test
