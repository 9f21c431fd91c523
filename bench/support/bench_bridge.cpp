/*
 * Runs a shell inside the benchmark's own process and talks to it over HTTP on 127.0.0.1. The
 * constructor builds the shell first, because the client's port and the Origin header are read
 * from its bridge, and the key given to the builder is the one each request carries. post() goes
 * through the kept client, while invoke_head() only formats a matching request head for callers
 * that write to a socket themselves.
 */
#include "support/bench_bridge.h"

#include "lib/invoke.h"
#include "shell/desktop_app.h"
#include "shell/shell.h"
#include "support/bench_support.h"

#include <fmt/format.h>
#include <httplib.h>

namespace kvr::bench {

namespace {
constexpr const char* kKey = "bench-key-0123456789";
}

struct BenchBridge::Impl {
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers headers;
};

BenchBridge::BenchBridge(const std::filesystem::path& dir, std::function<bool(lib::Invoke)> handler)
    : impl_(std::make_unique<Impl>()) {
  shell::ShellBuilder b(kKey);
  shell::register_default_plugins(b);
  b.invoke_handler(std::move(handler));
  shell::RunOptions opt;
  opt.data_dir = dir / "data";
  opt.local_data_dir = dir / "local";
  auto context = shell::build_app_context(&shell::EMBEDDED_ASSETS);
  if (!context) die(context.error());
  auto built = b.build(std::move(*context), opt);
  if (!built) die(built.error());
  impl_->shell = std::move(*built);
  impl_->client = std::make_unique<httplib::Client>("127.0.0.1", impl_->shell->bridge().port());
  impl_->client->set_keep_alive(true);
  impl_->client->set_tcp_nodelay(true);
  impl_->client->set_read_timeout(60, 0);
  impl_->headers = {{"X-Invoke-Key", kKey}, {"Origin", impl_->shell->bridge().origin()}};
}

BenchBridge::~BenchBridge() {
  // The client first: the shell's stop waits for its open connections.
  impl_->client.reset();
  impl_->shell.reset();
}

BenchBridge::Reply BenchBridge::post(const std::string& name, const std::string& body) {
  auto r = impl_->client->Post("/invoke/" + name, impl_->headers, body, "application/json");
  // A transport failure, such as the read timeout, gives the default Reply with status 0; an HTTP
  // error status comes back like any other, with its body.
  if (!r) return {};
  return {r->status, std::move(r->body)};
}

int BenchBridge::port() const { return impl_->shell->bridge().port(); }

std::string BenchBridge::invoke_head(const std::string& name, std::size_t length) const {
  // The blank line ends the head, so the caller must send exactly `length` bytes next: 2 for the
  // body "{}".
  return fmt::format("POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nX-Invoke-Key: {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                     name, port(), impl_->shell->bridge().origin(), kKey, length);
}

}  // namespace kvr::bench
