// The loopback bridge as the page meets it, for the benchmarks: a shell with
// the default plugins and the given invoke handler, and one keep-alive client
// (TCP_NODELAY, 60 s read timeout) that posts calls with the run's key and
// the bridge's own origin.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kvr::lib {
struct Invoke;
}

namespace kvr::bench {

class BenchBridge {
 public:
  struct Reply {
    int status = 0;  // 0 when no answer came
    std::string body;
  };

  // Starts the shell on a free loopback port, its data directories under
  // `dir` (which must outlive it). Exits the program (die) when it cannot.
  BenchBridge(const std::filesystem::path& dir, std::function<bool(lib::Invoke)> handler);
  ~BenchBridge();
  BenchBridge(const BenchBridge&) = delete;
  BenchBridge& operator=(const BenchBridge&) = delete;

  // POST /invoke/<name> with the JSON text `body` on the kept connection.
  Reply post(const std::string& name, const std::string& body);

  int port() const;
  // The head of POST /invoke/<name> announcing a body of `length` bytes, with
  // the run's key, Host and Origin (for raw sockets).
  std::string invoke_head(const std::string& name, std::size_t length) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvr::bench
