#include "support/secret_service_session.h"

#include "support/forked_child.h"
#include "support/service_env.h"

#include <cstdlib>

namespace kvr::test {

std::optional<SecretServiceInfo> secret_service_info() {
  auto env = read_service_env("secret_service.env");
  if (!env) return std::nullopt;
  auto& kv = *env;
  SecretServiceInfo info{kv["DBUS_SESSION_BUS_ADDRESS"], kv["OTHER_DBUS_SESSION_BUS_ADDRESS"]};
  if (info.address.empty() || info.other_address.empty()) return std::nullopt;
  return info;
}

std::string in_session(const std::string& bus, const std::function<std::string()>& step) {
  ForkedChild child([&](int out, int) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string result = step();
    // Length first: the text may hold any byte.
    ForkedChild::write_all(out, std::to_string(result.size()) + "\n" + result);
  });
  auto size = child.read_line(std::chrono::seconds(60));
  if (!size) return "child failed: " + child.wait(std::chrono::seconds(5));
  std::string result(std::stoul(*size), '\0');
  if (!result.empty() && !child.read(result.data(), result.size(), std::chrono::seconds(10))) {
    return "child failed: short answer";
  }
  return result;
}

}  // namespace kvr::test
