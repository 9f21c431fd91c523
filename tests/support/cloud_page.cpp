/*
 * Plays the page against a real shell: calls go out through the bridge, and events come back on
 * the stream's thread, where a refresh request starts a thread that answers it. The mutex guards
 * the token, the closing flag and the list of answer threads. The store is loaded before the
 * stream opens, because answers need its rid.
 */
#include "support/cloud_page.h"

#include "lib/data_dir.h"
#include "support/bridge_shell_fixture.h"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace kvr::test {

struct CloudTestPage::Impl {
  std::unique_ptr<BridgeShell> bridge;
  std::uint64_t store_rid = 0;
  std::mutex mutex;
  std::optional<std::string> refresh_token;
  bool closing = false;
  std::vector<std::thread> answers;

  Answer invoke(const std::string& name, const nlohmann::json& args) {
    const auto r = bridge->invoke(name, args.dump());
    if (r.status == 0) return {0, "<no answer>"};
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing.
    return {r.status, nlohmann::json::parse(r.body, nullptr, false)};
  }

  void on_event(const BridgeShell::Event& event) {
    if (event.first != "token-refresh-needed") return;
    std::lock_guard lock(mutex);
    if (closing || !refresh_token) return;
    // Off the stream's thread, as the page's handler runs on its own.
    answers.emplace_back([this, t = *refresh_token] {
      // Stored before the event goes out, so whoever reacts to "token-refreshed" finds the new
      // token.
      invoke("plugin:store|set", {{"rid", store_rid}, {"key", "accessToken"}, {"value", t}});
      invoke("plugin:event|emit", {{"event", "token-refreshed"}, {"payload", nullptr}});
    });
  }
};

CloudTestPage::CloudTestPage(const std::filesystem::path& xdg_data_home) : impl_(std::make_unique<Impl>()) {
  auto bridge = BridgeShell::start({xdg_data_home / std::string(lib::kAppIdentifier), xdg_data_home / "local"});
  if (!bridge) throw std::runtime_error(bridge.error());
  impl_->bridge = std::move(*bridge);
  auto rid = impl_->invoke("plugin:store|load", {{"path", "cloud-session.json"}});
  if (rid.status != 200) throw std::runtime_error("store load: " + rid.body.dump());
  impl_->store_rid = rid.body.get<std::uint64_t>();
  impl_->bridge->on_event([p = impl_.get()](const BridgeShell::Event& e) { p->on_event(e); });
  if (!impl_->bridge->record_events()) throw std::runtime_error("the event stream did not open");
}

CloudTestPage::~CloudTestPage() {
  std::vector<std::thread> answers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;  // no new answers from here on
    answers.swap(impl_->answers);
  }
  // Joined with the mutex released, since on_event may still need it, and before the bridge is
  // reset, since the answers call through it.
  for (auto& t : answers) t.join();
  impl_->bridge.reset();  // ends the event stream
}

CloudTestPage::Answer CloudTestPage::invoke(const std::string& name, const nlohmann::json& args) {
  return impl_->invoke(name, args);
}

void CloudTestPage::store_session(const nlohmann::json& entries) {
  for (const auto& [k, v] : entries.items()) {
    auto r = impl_->invoke("plugin:store|set", {{"rid", impl_->store_rid}, {"key", k}, {"value", v}});
    // The first failure stops the loop; keys set before it stay stored.
    if (r.status != 200) throw std::runtime_error("store set: " + r.body.dump());
  }
}

void CloudTestPage::answer_refresh_with(std::optional<std::string> new_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_token = std::move(new_token);
}

lib::AppHandlePtr CloudTestPage::app() const { return impl_->bridge->app(); }

std::vector<std::pair<std::string, nlohmann::json>> CloudTestPage::events() const { return impl_->bridge->events(); }

std::size_t CloudTestPage::event_count(const std::string& name) const { return impl_->bridge->event_count(name); }

}  // namespace kvr::test
