#include "shell/bridge.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace kvr::shell {

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Open event streams each hold a worker for as long as they last, so the
// pool is sized well above the number of streams a page keeps open.
constexpr std::size_t kWorkers = 48;
constexpr auto kStreamPoll = std::chrono::milliseconds(200);
constexpr auto kKeepaliveEvery = std::chrono::seconds(15);

void answer_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(dump_json(nlohmann::json(text)), "application/json");
}

// One pending call: the responder may fire on any thread, once.
struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<lib::CommandResult> result;
};

}  // namespace

struct Bridge::Impl {
  BridgeOptions opt;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  // The key first, then Host and Origin. Origin is required on calls (every
  // browser sends it on a POST) and must match when a stream carries one.
  bool admit(const httplib::Request& req, httplib::Response& res, bool origin_required) const {
    if (!keys_equal(req.get_header_value("X-Invoke-Key"), opt.key)) {
      answer_error(res, 401, "invalid invoke key");
      return false;
    }
    if (req.get_header_value("Host") != host()) {
      answer_error(res, 403, "wrong host");
      return false;
    }
    const bool has_origin = req.has_header("Origin");
    if ((origin_required && !has_origin) || (has_origin && req.get_header_value("Origin") != origin())) {
      answer_error(res, 403, "wrong origin");
      return false;
    }
    return true;
  }

  void on_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, true)) return;
    std::string name = req.matches[1];
    nlohmann::json args = nlohmann::json::object();
    if (!req.body.empty()) {
      args = nlohmann::json::parse(req.body, nullptr, false);
      if (args.is_discarded() || !args.is_object()) {
        answer_error(res, 400, fmt::format("invalid args for command `{}`: expected a JSON object", name));
        return;
      }
    }
    auto pending = std::make_shared<PendingCall>();
    auto respond = [pending](lib::CommandResult r) {
      {
        std::lock_guard lock(pending->mu);
        if (pending->result) return;  // answered already
        pending->result = std::move(r);
      }
      pending->cv.notify_all();
    };
    opt.on_call(Caller{}, std::move(name), std::move(args), respond);
    // Wait in short slices so that stop() is never held up by a slow command.
    const auto deadline = std::chrono::steady_clock::now() + opt.call_timeout;
    std::unique_lock lock(pending->mu);
    while (!pending->result && !stopping.load() && std::chrono::steady_clock::now() < deadline) {
      pending->cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (!pending->result) {
      answer_error(res, 504, "command timed out");
      return;
    }
    if (pending->result->has_value()) {
      res.status = 200;
      res.set_content(dump_json(**pending->result), "application/json");
    } else {
      answer_error(res, 400, pending->result->error());
    }
  }

  void on_events(const httplib::Request& req, httplib::Response& res) {
    if (!admit(req, res, false)) return;
    auto sub = opt.events->subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, last = std::chrono::steady_clock::now(), greeted = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          // Wait briefly so that stop() is never held up by a quiet stream.
          for (auto i = 0; i < 5 && !stopping.load(); ++i) {
            if (auto rec = sub->pop(kStreamPoll)) {
              const std::string chunk = "data: " + *rec + "\n\n";
              last = std::chrono::steady_clock::now();
              return sink.write(chunk.data(), chunk.size());
            }
            if (!sink.is_writable()) return false;
          }
          if (stopping.load()) return false;
          if (std::chrono::steady_clock::now() - last >= kKeepaliveEvery) {
            last = std::chrono::steady_clock::now();
            const std::string ka = ": keepalive\n\n";
            return sink.write(ka.data(), ka.size());
          }
          return true;
        });
  }

  void on_asset(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host()) {
      answer_error(res, 403, "wrong host");
      return;
    }
    auto asset = serve_asset(*opt.assets, req.path);
    if (!asset) {
      answer_error(res, 404, asset.error());
      return;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(asset->body), asset->content_type);
  }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::expected<std::unique_ptr<Bridge>, std::string> Bridge::start(BridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  Impl* p = impl.get();
  auto& svr = impl->server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_keep_alive_timeout(1);  // idle connections would delay stop()
  svr.set_keep_alive_max_count(100000);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_payload_max_length(256ull * 1024 * 1024);
  svr.set_tcp_nodelay(true);
  svr.Post(R"(/invoke/(.+))", [p](const httplib::Request& q, httplib::Response& r) { p->on_invoke(q, r); });
  svr.Get("/events", [p](const httplib::Request& q, httplib::Response& r) { p->on_events(q, r); });
  svr.Get(R"(/.*)", [p](const httplib::Request& q, httplib::Response& r) { p->on_asset(q, r); });

  if (impl->opt.port > 0) {
    if (!svr.bind_to_port("127.0.0.1", impl->opt.port)) {
      return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", impl->opt.port));
    }
    impl->port = impl->opt.port;
  } else {
    impl->port = svr.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  }
  impl->thread = std::thread([p] { p->server.listen_after_bind(); });
  // stop() before the server runs would be lost, so wait until it does.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    impl->thread.join();
    return std::unexpected("the bridge did not start");
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

int Bridge::port() const { return impl_->port; }
std::string Bridge::origin() const { return impl_->origin(); }
std::string Bridge::url() const { return impl_->origin() + "/#key=" + fragment_escape(impl_->opt.key); }

std::string fragment_escape(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '%') out += "%25";
    else if (c == '<') out += "%3C";
    else if (c == '>') out += "%3E";
    else out.push_back(c);
  }
  return out;
}

void Bridge::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace kvr::shell
