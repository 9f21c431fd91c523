// The page's side of the cloud work, for tests: a real shell (default
// plugins, the real dispatcher) on its loopback bridge, driven the way the
// page drives it. It invokes commands, writes cloud-session.json through the
// store plugin and reads the event stream; on "token-refresh-needed" it
// either answers (stores the new token, then emits "token-refreshed") or
// stays silent. XDG_DATA_HOME must point at `xdg_data_home` while it lives.
#pragma once

#include "lib/app_handle.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::test {

class CloudTestPage {
 public:
  explicit CloudTestPage(const std::filesystem::path& xdg_data_home);
  ~CloudTestPage();
  CloudTestPage(const CloudTestPage&) = delete;
  CloudTestPage& operator=(const CloudTestPage&) = delete;

  struct Answer {
    int status = 0;      // 200 for a result, 4xx for an error text
    nlohmann::json body;  // the result or the error string
  };
  Answer invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());

  // Sets these keys of cloud-session.json through plugin:store (load + set).
  void store_session(const nlohmann::json& entries);

  // How the page meets "token-refresh-needed": with a token it stores it as
  // accessToken and emits "token-refreshed"; with nullopt it stays silent.
  void answer_refresh_with(std::optional<std::string> new_token);

  // The shell's application handle (what command bodies receive).
  lib::AppHandlePtr app() const;

  // Events received so far, in order.
  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::size_t event_count(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::test
