// The device description that the page registers with the product's cloud
// service: platform, OS text, program version and a stable fingerprint.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvr::cloud_device {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kAppVersion = "0.3.4";

struct CloudDeviceInfo {
  std::string platform;
  std::string os_version;
  std::string app_version;
  std::string machine_fingerprint;  // "sha256:" + 64 lower-case hex digits
};

// The value of the OS variable cut to at most 50 bytes at a character
// boundary; "Linux" when it is unset or not valid UTF-8.
std::string os_version_from(const char* os_variable);

// The first non-blank machine id among `id_files` (surrounding blanks
// trimmed), or "fallback" when none can be read.
std::string machine_id_from(std::span<const std::filesystem::path> id_files);

// "sha256:" + hex SHA-256 of the platform text followed by the machine id.
std::string machine_fingerprint(std::string_view machine_id);

// Everything from this machine: the OS variable and /etc/machine-id, else
// /var/lib/dbus/machine-id.
CloudDeviceInfo cloud_device_info();

// {platform, osVersion, appVersion, machineFingerprint}.
nlohmann::ordered_json to_json(const CloudDeviceInfo& info);

}  // namespace kvr::cloud_device
