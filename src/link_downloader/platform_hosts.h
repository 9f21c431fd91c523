// Host names of the e-invoice platforms that links are recognised by, as
// process-wide settings: the defaults are the real platforms; tests point
// them at a loopback fake. Every test on them is a lower-case substring
// test anywhere in the link, so a setting may also hold a port and a path.
#pragma once

#include <string>
#include <vector>

namespace kvr::link_downloader {

struct PlatformHosts {
  std::vector<std::string> nuonuo_service;  // the two hosts of Nuonuo's invoice service
  std::string nuonuo_invoice;               // Nuonuo's own invoice host
  std::string third_platform_web;           // public web host of a third e-invoice platform
  std::string baiwang_short;                // Baiwang short links
  std::string baiwang_preview;              // Baiwang preview pages
  std::string baiwang_invoice;              // Baiwang invoice host
};

PlatformHosts platform_hosts();
void set_platform_hosts(PlatformHosts hosts);
PlatformHosts default_platform_hosts();

}  // namespace kvr::link_downloader
