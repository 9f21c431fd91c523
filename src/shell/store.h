// The store plugin's file format: one JSON object, two-space indent, a final
// line feed, file mode 0600 in a 0700 directory.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace kvr::shell {

// An absent file is an empty store; a file that is not a JSON object fails.
std::expected<nlohmann::ordered_json, std::string> load_store_file(const std::filesystem::path& path);
std::expected<void, std::string> save_store_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& data);

}  // namespace kvr::shell
