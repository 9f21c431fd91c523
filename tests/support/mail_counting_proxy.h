// A loopback TCP relay in front of a test server that counts the
// connections made through it (one per mail dialogue: each logs in once).
// Bytes pass unchanged both ways, so TLS and its certificate check are the
// server's own. It can also refuse chosen connections: closed at once, as a
// server that refuses a login or drops the line, and cut the open ones.
// Stops its threads when destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kvr::test {

class CountingProxy {
 public:
  // Relays <listen_address>:<port()> (a loopback address in host order,
  // 127.0.0.1 by default) to 127.0.0.1:<target_port>.
  explicit CountingProxy(std::uint16_t target_port, std::uint32_t listen_address = 0x7f000001);
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Asked for each connection accepted from now on, with its number among
  // all (from 1): true closes it before a byte is relayed. Empty: none is.
  void refuse(std::function<bool(int number)> rule);
  // Closes every connection relayed now, both ways, as a line that drops.
  void cut();

 private:
  void accept_loop();
  void relay(int client, int cuts);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};  // a relay ends once this passes the value it began with
  std::mutex mutex_;
  std::function<bool(int)> refuse_;  // under mutex_
  std::set<int> open_fds_;           // under mutex_: the sockets of the relays running
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kvr::test
