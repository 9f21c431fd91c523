// The fixture mails carry UTC times and the test Dovecot runs in UTC, so the
// day boundaries of the searches are judged in UTC here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);
}  // namespace
