/*
 * Keeps one process-wide set of platform hosts that starts from the defaults; readers get a copy
 * by value, and setting replaces the whole set.
 */
#include "link_downloader/platform_hosts.h"

#include "util/setting.h"

namespace kvr::link_downloader {
namespace {
// Built on the first call, once even when threads race to it.
util::Setting<PlatformHosts>& slot() {
  static util::Setting<PlatformHosts> s(default_platform_hosts());
  return s;
}
}  // namespace

PlatformHosts default_platform_hosts() {
  PlatformHosts h;
  h.nuonuo_service = {"nnfp.jss.com.cn", "fp.nuonuo.com"};
  h.nuonuo_invoice = "inv.jss.com.cn";
  h.third_platform_web = "www.fapiao.com";
  h.baiwang_short = "u.baiwang.com";
  h.baiwang_preview = "pis.baiwang.com";
  h.baiwang_invoice = "fp.baiwang.com";
  return h;
}

PlatformHosts platform_hosts() { return slot().get(); }
void set_platform_hosts(PlatformHosts hosts) { slot().set(std::move(hosts)); }

}  // namespace kvr::link_downloader
