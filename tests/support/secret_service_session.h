// The private Secret Service that tools/services/secret_service.sh starts for
// a test run: two session buses, each with its own keyring daemon (the user's
// and another user's), read from $KVR_TEST_RUN_DIR/secret_service.env. A
// process settles once whether a Secret Service answers, so each step that
// needs a bus of its own runs in a forked child that points at that bus
// before anything talks to one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kvr::test {

struct SecretServiceInfo {
  std::string address;        // the user's session bus
  std::string other_address;  // another user's, whose keyring has none of the user's items
};

// The running instance, or nullopt.
std::optional<SecretServiceInfo> secret_service_info();

// A session bus address where nothing listens: no Secret Service.
inline const std::string kNoSessionBus = "unix:path=/nonexistent/kvr-test-no-session-bus";

// Runs `step` in a forked child whose session bus is `bus` and returns the
// text it returned, or "child failed: ..." when it did not end within 60 s.
std::string in_session(const std::string& bus, const std::function<std::string()>& step);

}  // namespace kvr::test

// In a test body: `KVR_NEED_SECRET_SERVICE(s);` binds `s` or skips the test.
#define KVR_NEED_SECRET_SERVICE(var)                                               \
  auto var##_opt = ::kvr::test::secret_service_info();                             \
  if (!var##_opt) GTEST_SKIP() << "the test Secret Service is not running";        \
  const ::kvr::test::SecretServiceInfo& var = *var##_opt
