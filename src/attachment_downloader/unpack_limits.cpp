/*
 * Holds the process-wide unpacking limits and words the messages for entries that exceed them.
 */
#include "attachment_downloader/unpack_limits.h"

#include "util/setting.h"

#include <fmt/format.h>

namespace kvr::attachment_downloader {
namespace {

// A function-local static is built on first use, so the limits can be read or set even while other
// files' globals are being initialised.
util::Setting<UnpackLimits>& limits_slot() {
  static util::Setting<UnpackLimits> s;
  return s;
}

}  // namespace

UnpackLimits unpack_limits() { return limits_slot().get(); }
void set_unpack_limits(UnpackLimits limits) { limits_slot().set(limits); }

std::string over_file_cap_line(const std::string& name, std::optional<std::uint64_t> size, std::uint64_t cap) {
  // Without a declared size the message names only the cap.
  if (size) return fmt::format("跳过过大的文件: {}（{} 字节，超过单个文件上限 {} 字节）", name, *size, cap);
  return fmt::format("跳过过大的文件: {}（超过单个文件上限 {} 字节）", name, cap);
}

std::string over_total_cap_line(const std::string& name, std::uint64_t cap) {
  return fmt::format("解压后的内容超过上限（{} 字节），其余条目未解压: {}", cap, name);
}

std::string over_total_cap_after_line(const std::string& name, std::uint64_t cap) {
  return fmt::format("解压后的内容超过上限（{} 字节），解压停止于: {}", cap, name);
}

}  // namespace kvr::attachment_downloader
