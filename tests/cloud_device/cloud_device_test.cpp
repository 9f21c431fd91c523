/*
 * Checks how the description of the running machine is put together. OS version, machine id and
 * fingerprint are first tested on prepared input; the full record comes last and depends on the
 * host, so its fingerprint is matched by shape only.
 */
#include "cloud_device/cloud_device.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace kvr::cloud_device {
namespace {

TEST(CloudDevice, OsVersionRule) {
  const std::string sixty(60, 'a');
  const std::string cjk = std::string(49, 'x') + "中";  // a cut at 50 bytes would split the character
  // Unset gives "Linux" but an empty value stays empty. The 49 x plus a three-byte character make
  // 52 bytes, so the whole character is dropped, not split. Invalid UTF-8 falls back to "Linux".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Windows_NT", "Windows_NT"},
      {nullptr, "Linux"},
      {"", ""},
      {sixty.c_str(), std::string(50, 'a')},
      {cjk.c_str(), std::string(49, 'x')},
      {"bad\xff", "Linux"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(os_version_from(value), expected) << (value ? value : "unset");
}

TEST(CloudDevice, FingerprintIsTheDigestOfLinuxAndTheMachineId) {
  test::TempDir tmp;
  test::write_text(tmp / "blank", " \n");
  test::write_text(tmp / "second", "0123456789abcdef0123456789abcdef\n");
  // Order matters: the missing and the whitespace-only file are passed over, and the id comes back
  // without its newline.
  const std::vector<std::filesystem::path> files = {tmp / "missing", tmp / "blank", tmp / "second"};
  EXPECT_EQ(machine_id_from(files), "0123456789abcdef0123456789abcdef");
  const std::vector<std::filesystem::path> none = {tmp / "missing"};
  EXPECT_EQ(machine_id_from(none), "fallback");

  // SHA-256 of "linuxfallback", computed independently (sha256sum).
  EXPECT_EQ(machine_fingerprint("fallback"),
            "sha256:63d73111409d3a02031ca3b5677d5f83041f02d6cd612385705e6c155feb719a");
}

TEST(CloudDevice, InfoOfThisMachine) {
  test::EnvOverride os("OS", std::nullopt);
  const auto a = to_json(cloud_device_info());
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  // Compares the order of the keys as well, so an alphabetically sorted object would fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "osVersion", "appVersion", "machineFingerprint"}));
  EXPECT_EQ(a["platform"], "linux");
  EXPECT_EQ(a["osVersion"], "Linux");
  EXPECT_EQ(a["appVersion"], "0.3.4");
  EXPECT_TRUE(std::regex_match(a["machineFingerprint"].get<std::string>(), std::regex("sha256:[0-9a-f]{64}")));
  EXPECT_EQ(to_json(cloud_device_info()), a) << "stable across calls";
}

}  // namespace
}  // namespace kvr::cloud_device
