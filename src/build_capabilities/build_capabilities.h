// The build profile compiled into the program: which build this is and the
// capability flags that tell the page which optional features it offers. The
// backend only reports the flags; nothing in it consults them.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace kvr::build_capabilities {

// The flags as the manifest names them (snake_case), in their fixed order.
struct CapabilityFlagsSnake {
  bool cloud_invoice_fetch = false;
  bool local_playwright_fallback = false;
  bool self_update = false;
  bool external_download_link = false;
  bool shell_sidecar = false;
  bool pdfplumber_sidecar = false;
};

struct BuildProfileManifest {
  std::string profile_id;
  std::string distribution;
  std::string platform;
  CapabilityFlagsSnake capabilities;
};

// The compiled-in manifest text (pretty-printed JSON).
extern const std::string_view BUILD_PROFILE_MANIFEST;

// Reads a manifest: the four top-level keys and the six flags each exactly
// once (other keys skipped), texts as strings, flags as booleans, nothing but
// blanks after the object. The error is the reader's message with its position.
std::expected<BuildProfileManifest, std::string> parse_build_profile(std::string_view text);

// The process-wide profile, parsed from BUILD_PROFILE_MANIFEST on the first
// call (thread-safe). A manifest that does not parse ends the program with
// "parse embedded build profile manifest: <error>".
const BuildProfileManifest& embedded_build_profile();

// The answer of get_build_capabilities: {profileId, distribution, platform,
// capabilities{cloudInvoiceFetch, localPlaywrightFallback, selfUpdate,
// externalDownloadLink, shellSidecar, pdfplumberSidecar}}. A profile "dev"
// answers the platform "linux" (the platform this build runs on) whatever the manifest says.
nlohmann::ordered_json build_capabilities_answer(const BuildProfileManifest& profile);

}  // namespace kvr::build_capabilities
