/*
 * Turns the JSON manifest compiled into the program into a typed profile and then into the JSON
 * answer given to the page. The two json_record overloads tie manifest keys to struct members, and
 * parse_build_profile reads through them. embedded_build_profile keeps the one parsed result,
 * which build_capabilities_answer can render. A new flag has to be added to the struct, its
 * record, the manifest text and the answer together: a flag in the record but not in the manifest
 * makes the parse fail.
 */
#include "build_capabilities/build_capabilities.h"

#include "util/json_reader.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace kvr::build_capabilities {

constexpr auto json_record(std::type_identity<CapabilityFlagsSnake>) {
  using namespace util::json;
  using F = CapabilityFlagsSnake;
  return record<F>("CapabilityFlagsSnake", field("cloud_invoice_fetch", &F::cloud_invoice_fetch),
                   field("local_playwright_fallback", &F::local_playwright_fallback),
                   field("self_update", &F::self_update), field("external_download_link", &F::external_download_link),
                   field("shell_sidecar", &F::shell_sidecar), field("pdfplumber_sidecar", &F::pdfplumber_sidecar));
}

constexpr auto json_record(std::type_identity<BuildProfileManifest>) {
  using namespace util::json;
  using M = BuildProfileManifest;
  // Key spelling is mixed on purpose of the format: profileId is camelCase here, while the keys
  // inside capabilities are snake_case.
  return record<M>("BuildProfileManifest", field("profileId", &M::profile_id),
                   field("distribution", &M::distribution), field("platform", &M::platform),
                   field("capabilities", &M::capabilities));
}

// This build: the direct free channel on Linux.
const std::string_view BUILD_PROFILE_MANIFEST = R"({
  "profileId": "direct-free-linux",
  "distribution": "direct-free",
  "platform": "linux",
  "capabilities": {
    "cloud_invoice_fetch": true,
    "local_playwright_fallback": false,
    "self_update": true,
    "external_download_link": true,
    "shell_sidecar": false,
    "pdfplumber_sidecar": true
  }
}
)";

namespace {
// Development builds present themselves as the primary platform so that the
// page shows every platform feature.
constexpr std::string_view kDevProfile = "dev";
constexpr std::string_view kDevPlatform = "linux";
}  // namespace

std::expected<BuildProfileManifest, std::string> parse_build_profile(std::string_view text) {
  auto r = util::json::read<BuildProfileManifest>(text);
  if (!r) return std::unexpected(r.error().to_string());
  // r is a local holding the manifest, so its strings are moved out rather than copied.
  return std::move(*r);
}

const BuildProfileManifest& embedded_build_profile() {
  static const BuildProfileManifest profile = [] {
    auto r = parse_build_profile(BUILD_PROFILE_MANIFEST);
    if (!r) {
      std::fprintf(stderr, "parse embedded build profile manifest: %s\n", r.error().c_str());
      // Callers get a plain reference with no way to report an error, so a bad manifest cannot be
      // passed on.
      std::abort();
    }
    return std::move(*r);
  }();
  return profile;
}

nlohmann::ordered_json build_capabilities_answer(const BuildProfileManifest& p) {
  const auto& c = p.capabilities;
  // ordered_json keeps the keys in the order written here; plain nlohmann::json would sort them.
  // Each inner list of string-led pairs becomes an object.
  return nlohmann::ordered_json{
      {"profileId", p.profile_id},
      {"distribution", p.distribution},
      {"platform", p.profile_id == kDevProfile ? std::string(kDevPlatform) : p.platform},
      {"capabilities",
       {{"cloudInvoiceFetch", c.cloud_invoice_fetch},
        {"localPlaywrightFallback", c.local_playwright_fallback},
        {"selfUpdate", c.self_update},
        {"externalDownloadLink", c.external_download_link},
        {"shellSidecar", c.shell_sidecar},
        {"pdfplumberSidecar", c.pdfplumber_sidecar}}}};
}

}  // namespace kvr::build_capabilities
