/*
 * Describes this machine for registration, hashing the fixed platform text and a machine id read
 * from disk into a fingerprint that stays the same as long as the id does, and writes the
 * description as JSON.
 */
#include "cloud_device/cloud_device.h"

#include "lib/file_io.h"
#include "util/crypto.h"
#include "util/text.h"

#include <array>
#include <cstdlib>

namespace kvr::cloud_device {

std::string os_version_from(const char* os_variable) {
  if (!os_variable || !util::text::is_valid_utf8(os_variable)) return "Linux";
  return std::string(util::text::truncate_bytes(os_variable, 50));
}

std::string machine_id_from(std::span<const std::filesystem::path> id_files) {
  for (const auto& file : id_files) {
    auto content = lib::read_whole_file(file.string());
    if (!content) continue;
    const auto id = util::text::trim(*content);
    // A blank file counts like an unreadable one, so the search goes on to the next path. The trim
    // also drops a trailing newline, which would otherwise change the fingerprint.
    if (!id.empty()) return std::string(id);
  }
  return "fallback";
}

std::string machine_fingerprint(std::string_view machine_id) {
  std::string input(kPlatform);
  input.append(machine_id);
  return "sha256:" + util::sha256_hex(input);
}

CloudDeviceInfo cloud_device_info() {
  static const std::array<std::filesystem::path, 2> kIdFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return CloudDeviceInfo{std::string(kPlatform), os_version_from(std::getenv("OS")), std::string(kAppVersion),
                         machine_fingerprint(machine_id_from(kIdFiles))};
}

nlohmann::ordered_json to_json(const CloudDeviceInfo& info) {
  return nlohmann::ordered_json{{"platform", info.platform},
                        {"osVersion", info.os_version},
                        {"appVersion", info.app_version},
                        {"machineFingerprint", info.machine_fingerprint}};
}

}  // namespace kvr::cloud_device
