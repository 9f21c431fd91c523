/*
 * Runs a real shell in the test process and talks to its bridge over loopback HTTP. Commands are
 * posted synchronously and answered through the application's dispatcher, while a background
 * thread holds the event stream open and turns its records into a list. Tests read, count, clear
 * or wait on that list from their own thread, so a mutex guards it and a condition variable
 * announces each arrival. Events are collected only after record_events() has been called.
 */
#include "support/bridge_shell_fixture.h"

#include "lib/dispatch.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvr::test {

namespace {
constexpr const char* kKey = "0123456789abcdefghij";
}  // namespace

struct BridgeShell::Impl {
  std::unique_ptr<shell::Shell> shell;
  httplib::Headers headers;
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Event> events;
  std::atomic<bool> closing{false};
  std::function<void(const Event&)> handler;
  std::thread reader;

  void on_record(const std::string& record) {
    auto j = nlohmann::json::parse(record, nullptr, false);
    if (!j.is_object()) return;
    // A record without a payload is kept with a null one; text that is not a JSON object was
    // dropped above.
    Event event{j.value("event", ""), j["payload"]};
    {
      std::lock_guard lock(mu);
      events.push_back(event);
    }
    arrived.notify_all();
    // Runs on the reader thread after the lock is released, so a handler may call events() or
    // event_count() without deadlock. While it runs, no further record is read.
    if (handler) handler(event);
  }
};

BridgeShell::BridgeShell() : impl_(std::make_unique<Impl>()) {}

BridgeShell::~BridgeShell() {
  // Set before the shell goes, so that a chunk still arriving makes the reader stop. The join
  // comes last because the reader uses Impl until it returns.
  impl_->closing = true;
  impl_->shell.reset();  // ends the event stream, so the reader returns
  if (impl_->reader.joinable()) impl_->reader.join();
}

std::expected<std::unique_ptr<BridgeShell>, std::string> BridgeShell::start(const std::filesystem::path& dir) {
  return start(Options{dir / "shell-data", dir / "shell-local"});
}

std::expected<std::unique_ptr<BridgeShell>, std::string> BridgeShell::start(const Options& options) {
  shell::ShellBuilder b(kKey);
  shell::register_default_plugins(b);
  b.invoke_handler([](lib::Invoke call) { return lib::dispatch_command(std::move(call)); });
  shell::RunOptions opt;
  opt.data_dir = options.data_dir;
  opt.local_data_dir = options.local_data_dir;
  auto ctx = shell::build_app_context(&shell::EMBEDDED_ASSETS);
  if (!ctx) return std::unexpected(ctx.error());
  auto s = b.build(std::move(*ctx), opt);
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<BridgeShell> out(new BridgeShell());
  out->impl_->shell = std::move(*s);
  // The same key the builder was given; these headers go with both the commands and the event
  // stream.
  out->impl_->headers = {{"X-Invoke-Key", kKey}, {"Origin", out->impl_->shell->bridge().origin()}};
  return out;
}

BridgeShell::Reply BridgeShell::invoke(const std::string& name, const std::string& body) const {
  httplib::Client cli("127.0.0.1", impl_->shell->bridge().port());
  cli.set_read_timeout(30, 0);
  std::string escaped;
  // Only the bar is escaped: "a|b" is posted to /invoke/a%7Cb. Other characters reach the path as
  // they are.
  for (char c : name) escaped += c == '|' ? std::string("%7C") : std::string(1, c);
  auto r = cli.Post(("/invoke/" + escaped).c_str(), impl_->headers, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

lib::AppHandlePtr BridgeShell::app() const { return impl_->shell->app(); }
int BridgeShell::port() const { return impl_->shell->bridge().port(); }

// The reader uses the handler without a lock, so set it before record_events().
void BridgeShell::on_event(std::function<void(const Event&)> handler) { impl_->handler = std::move(handler); }

bool BridgeShell::record_events() {
  // A second call starts no second reader, which would record each event twice.
  if (impl_->reader.joinable()) return true;
  Impl* p = impl_.get();
  const int port = p->shell->bridge().port();
  p->reader = std::thread([p, port] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    std::string buffer;
    cli.Get("/events", p->headers, [&](const char* data, std::size_t n) {
      buffer.append(data, n);
      // Chunks need not end where records do. After "data: {}\n\ndata: {" one record is handed on,
      // and the tail waits in the buffer for the next chunk.
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        const std::string block = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (block.starts_with("data: ")) p->on_record(block.substr(6));
      }
      // False cancels the request, but this is reached only when data arrives; a silent stream
      // ends through the shell's destruction.
      return !p->closing.load();
    });
  });
  // The stream counts once the bridge has subscribed it (bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (p->shell->env().events->stream_count() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<BridgeShell::Event> BridgeShell::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

void BridgeShell::clear_events() {
  std::lock_guard lock(impl_->mu);
  impl_->events.clear();
}

std::size_t BridgeShell::event_count(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [event, _] : impl_->events) n += event == name;
  return n;
}

// Counts the whole list, so events that came before the call also satisfy it. To wait for a fresh
// one, call clear_events() before triggering it, or ask for one more than event_count() gave.
bool BridgeShell::wait_for_event(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& [event, _] : impl_->events) seen += event == name;
    return seen >= n;
  });
}

}  // namespace kvr::test
