// A loopback TCP relay in front of a test server that counts the
// connections made through it (one per mail dialogue: each logs in once).
// Bytes pass unchanged both ways, so TLS and its certificate check are the
// server's own. It can also refuse chosen connections: closed at once, as a
// server that refuses a login or drops the line, and cut the open ones;
// hold new connections without a byte back (a network gone quiet); close
// its listening port for a while (a server restarting: connections are
// refused); and hold back answers (a slow server). Stops its threads when
// destroyed.
#pragma once

#include <atomic>
#include <chrono>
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
  // From now on (true) each connection accepted is held open and never
  // answered: what the client sends is read and dropped.
  void silence(bool on);
  // Closes the listening port (false; connections are refused) or opens it
  // again on the same port (true); returns once the port is so.
  void listen(bool on);
  // From now on, where the server sends 8 KB or more after something the
  // client sent (a mail, not a TLS handshake or a short answer), the piece
  // that reaches 8 KB waits `d` before it is passed on; zero: none waits.
  void slow_answers(std::chrono::milliseconds d);

 private:
  void accept_loop();
  void relay(int client, int cuts);
  void hold(int client);
  bool open_listener();

  std::uint16_t target_port_;
  std::uint32_t listen_address_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> cuts_{0};  // a relay ends once this passes the value it began with
  std::atomic<bool> silent_{false};
  std::atomic<bool> want_listening_{true};
  std::atomic<bool> listening_{false};
  std::atomic<std::int64_t> slow_ms_{0};
  std::mutex mutex_;
  std::function<bool(int)> refuse_;  // under mutex_
  std::set<int> open_fds_;           // under mutex_: the sockets of the relays running
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kvr::test
