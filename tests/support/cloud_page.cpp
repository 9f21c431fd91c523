#include "support/cloud_page.h"

#include "lib/data_dir.h"
#include "lib/dispatch.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kvr::test {

namespace {
constexpr const char* kKey = "cloudpage0123456789abcdef";
}

struct CloudTestPage::Impl {
  std::unique_ptr<shell::Shell> shell;
  int port = 0;
  std::string origin;
  std::uint64_t store_rid = 0;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::optional<std::string> refresh_token;
  std::thread reader;
  std::vector<std::thread> answers;
  std::atomic<bool> closing{false};

  Answer invoke(const std::string& name, const nlohmann::json& args) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30, 0);
    std::string escaped;
    for (char c : name) escaped += c == '|' ? std::string("%7C") : std::string(1, c);
    auto r = cli.Post(("/invoke/" + escaped).c_str(), {{"X-Invoke-Key", kKey}, {"Origin", origin}}, args.dump(),
                      "application/json");
    if (!r) return {0, "<no answer>"};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }

  void on_record(const std::string& record) {
    auto j = nlohmann::json::parse(record, nullptr, false);
    if (!j.is_object()) return;
    const std::string name = j.value("event", "");
    std::optional<std::string> token;
    {
      std::lock_guard lock(mutex);
      events.emplace_back(name, j["payload"]);
      if (name == "token-refresh-needed") token = refresh_token;
    }
    if (token) {
      // Off the stream's thread, as the page's handler runs on its own.
      answers.emplace_back([this, t = *token] {
        invoke("plugin:store|set", {{"rid", store_rid}, {"key", "accessToken"}, {"value", t}});
        invoke("plugin:event|emit", {{"event", "token-refreshed"}, {"payload", nullptr}});
      });
    }
  }
};

CloudTestPage::CloudTestPage(const std::filesystem::path& xdg_data_home) : impl_(std::make_unique<Impl>()) {
  shell::ShellBuilder b(kKey);
  shell::register_default_plugins(b);
  b.invoke_handler([](lib::Invoke call) { return lib::dispatch_command(std::move(call)); });
  shell::RunOptions opt;
  opt.data_dir = xdg_data_home / std::string(lib::kAppIdentifier);
  opt.local_data_dir = xdg_data_home / "local";
  auto ctx = shell::build_app_context(&shell::EMBEDDED_ASSETS);
  if (!ctx) throw std::runtime_error(ctx.error());
  auto s = b.build(std::move(*ctx), opt);
  if (!s) throw std::runtime_error(s.error());
  impl_->shell = std::move(*s);
  impl_->port = impl_->shell->bridge().port();
  impl_->origin = impl_->shell->bridge().origin();
  auto rid = impl_->invoke("plugin:store|load", {{"path", "cloud-session.json"}});
  if (rid.status != 200) throw std::runtime_error("store load: " + rid.body.dump());
  impl_->store_rid = rid.body.get<std::uint64_t>();

  auto* p = impl_.get();
  p->reader = std::thread([p] {
    httplib::Client cli("127.0.0.1", p->port);
    cli.set_read_timeout(60, 0);
    std::string buffer;
    cli.Get("/events", httplib::Headers{{"X-Invoke-Key", kKey}, {"Origin", p->origin}},
            [&](const char* data, std::size_t n) {
              buffer.append(data, n);
              for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                const std::string block = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (block.starts_with("data: ")) p->on_record(block.substr(6));
              }
              return !p->closing.load();
            });
  });
  // The stream is open once the hub counts it (bounded wait).
  for (int i = 0; i < 5000 && p->shell->env().events->stream_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CloudTestPage::~CloudTestPage() {
  impl_->closing = true;
  impl_->shell.reset();  // ends the event stream
  if (impl_->reader.joinable()) impl_->reader.join();
  for (auto& t : impl_->answers) t.join();
}

CloudTestPage::Answer CloudTestPage::invoke(const std::string& name, const nlohmann::json& args) {
  return impl_->invoke(name, args);
}

void CloudTestPage::store_session(const nlohmann::json& entries) {
  for (const auto& [k, v] : entries.items()) {
    auto r = impl_->invoke("plugin:store|set", {{"rid", impl_->store_rid}, {"key", k}, {"value", v}});
    if (r.status != 200) throw std::runtime_error("store set: " + r.body.dump());
  }
}

void CloudTestPage::answer_refresh_with(std::optional<std::string> new_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_token = std::move(new_token);
}

lib::AppHandlePtr CloudTestPage::app() const { return impl_->shell->app(); }

std::vector<std::pair<std::string, nlohmann::json>> CloudTestPage::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::size_t CloudTestPage::event_count(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [e, _] : impl_->events) n += e == name;
  return n;
}

}  // namespace kvr::test
