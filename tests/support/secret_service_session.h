// The private Secret Service that tools/services/secret_service.sh starts for
// a test run: two session buses, each with its own keyring daemon (the user's
// and another user's), read from $KVR_TEST_RUN_DIR/secret_service.env. A
// process settles once whether a Secret Service answers, so each step that
// needs a bus of its own runs in a forked child that points at that bus
// before anything talks to one.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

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

// Inside a step (the session bus is the step's): locks the user's login
// collection through the service, as the desktop's lock or a session started
// without the keyring's unlock leaves it; unlocks it with the test keyring's
// password, as the user typing it into the prompt would. "" or what failed.
std::string lock_login_keyring();
std::string unlock_login_keyring();

// Inside a step: stands in for the desktop's unlock prompter on the step's
// bus (the keyring daemon asks it to show each unlock prompt) and counts the
// prompts opened. `refuse` answers each at once as a user who cancels it;
// `never_answer` holds it open as a user who is away.
class FakeUnlockPrompter {
 public:
  enum class Mode { refuse, never_answer };
  explicit FakeUnlockPrompter(Mode mode);
  ~FakeUnlockPrompter();
  FakeUnlockPrompter(const FakeUnlockPrompter&) = delete;
  FakeUnlockPrompter& operator=(const FakeUnlockPrompter&) = delete;

  // "" when it holds the prompter's name, else what failed.
  const std::string& error() const { return error_; }
  int prompts() const { return prompts_.load(); }

 private:
  Mode mode_;
  GDBusConnection* connection_ = nullptr;
  unsigned filter_ = 0;
  std::atomic<int> prompts_{0};
  std::string error_;
};

}  // namespace kvr::test

// In a test body: `KVR_NEED_SECRET_SERVICE(s);` binds `s` or skips the test.
#define KVR_NEED_SECRET_SERVICE(var)                                               \
  auto var##_opt = ::kvr::test::secret_service_info();                             \
  if (!var##_opt) GTEST_SKIP() << "the test Secret Service is not running";        \
  const ::kvr::test::SecretServiceInfo& var = *var##_opt
