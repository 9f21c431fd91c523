/*
 * Checks how a build manifest in JSON becomes the capabilities answer the page receives. Text goes
 * through parse_build_profile, which yields a profile or an error message, and
 * build_capabilities_answer turns the profile into JSON, with the manifest's snake_case flags
 * renamed to camelCase. The profile embedded in the build is tested by its exact output, the
 * others through texts mostly assembled by one shared helper.
 */
#include "build_capabilities/build_capabilities.h"

#include <gtest/gtest.h>

namespace kvr::build_capabilities {
namespace {

// Pastes its arguments into the JSON unescaped. extra_top lands right after the opening brace, so
// it must be empty or end with a comma; flags replaces the whole body of "capabilities", so a case
// that changes one flag has to spell out the rest.
std::string manifest(std::string_view profile, std::string_view platform, std::string_view extra_top = "",
                     std::string_view flags = R"("cloud_invoice_fetch": true, "local_playwright_fallback": false,
      "self_update": true, "external_download_link": true, "shell_sidecar": false, "pdfplumber_sidecar": true)") {
  return "{" + std::string(extra_top) + R"("profileId": ")" + std::string(profile) + R"(", "distribution": "direct-free",
    "platform": ")" + std::string(platform) + R"(", "capabilities": {)" + std::string(flags) + "}}";
}

TEST(BuildCapabilities, ThisBuildAnswersLinuxWithItsSixFlags) {
  const auto answer = build_capabilities_answer(embedded_build_profile());
  // Compact and in the fixed key order, as the page receives it.
  EXPECT_EQ(answer.dump(),
            R"({"profileId":"direct-free-linux","distribution":"direct-free","platform":"linux",)"
            R"("capabilities":{"cloudInvoiceFetch":true,"localPlaywrightFallback":false,"selfUpdate":true,)"
            R"("externalDownloadLink":true,"shellSidecar":false,"pdfplumberSidecar":true}})");
  // Compares addresses, not values, since two separately parsed profiles could hold equal content.
  EXPECT_EQ(&embedded_build_profile(), &embedded_build_profile()) << "parsed once, shared";
  EXPECT_EQ(build_capabilities_answer(embedded_build_profile()), answer);
}

TEST(BuildCapabilities, OnlyTheExactDevProfileForcesThePlatform) {
  // Pairs of profileId and expected platform. Each manifest says macos, so linux can only come
  // from the override: "dev" gets it, while another case, a prefix or a suffix keeps macos.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev", "linux"}, {"Dev", "macos"}, {"dev-x", "macos"}, {"xdev", "macos"}, {"DEV", "macos"}};
  for (const auto& [profile, platform] : cases) {
    auto p = parse_build_profile(manifest(profile, "macos"));
    ASSERT_TRUE(p) << p.error();
    const auto answer = build_capabilities_answer(*p);
    EXPECT_EQ(answer["platform"], platform) << profile;
    EXPECT_EQ(answer["profileId"], profile);
  }
}

TEST(BuildCapabilities, ManifestReadingRules) {
  auto base = parse_build_profile(manifest("p", "linux"));
  ASSERT_TRUE(base) << base.error();

  // Keys in another order and unknown keys at both levels change nothing.
  auto reordered = parse_build_profile(R"({"capabilities": {"pdfplumber_sidecar": true, "extra": [1, {"a": 2}],
      "shell_sidecar": false, "external_download_link": true, "self_update": true,
      "local_playwright_fallback": false, "cloud_invoice_fetch": true},
      "platform": "linux", "other": null, "distribution": "direct-free", "profileId": "p"}  )");
  ASSERT_TRUE(reordered) << reordered.error();
  // The reordered text also ends in two spaces, so trailing whitespace is accepted, unlike the
  // trailing " x" below.
  EXPECT_EQ(build_capabilities_answer(*reordered), build_capabilities_answer(*base));

  // Pairs of manifest text and a fragment its error must contain. In the `platform` case the extra
  // key comes first, so the helper's own "platform" is the repeat.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {manifest("p", "linux", "", R"("cloud_invoice_fetch": true, "local_playwright_fallback": false,
          "self_update": true, "external_download_link": true, "shell_sidecar": false)"),
       "missing field `pdfplumber_sidecar`"},
      {manifest("p", "linux", "", R"("cloud_invoice_fetch": true, "cloud_invoice_fetch": true,
          "local_playwright_fallback": false, "self_update": true, "external_download_link": true,
          "shell_sidecar": false, "pdfplumber_sidecar": true)"),
       "duplicate field `cloud_invoice_fetch`"},
      {manifest("p", "linux", R"("platform": "x", )"), "duplicate field `platform`"},
      {manifest("p", "linux", "", R"("cloud_invoice_fetch": 1, "local_playwright_fallback": false,
          "self_update": true, "external_download_link": true, "shell_sidecar": false, "pdfplumber_sidecar": true)"),
       "invalid type"},
      {manifest("p", "linux") + " x", "trailing characters"},
      {"{", "EOF while parsing"},
  };
  for (const auto& [text, fragment] : bad) {
    auto r = parse_build_profile(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(fragment), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace kvr::build_capabilities
