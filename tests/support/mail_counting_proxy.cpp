/*
 * Relays TCP connections between a loopback listener and a target port, with one acceptor thread
 * and one further thread per connection that is not refused. Control calls mostly just set
 * atomics, which the threads notice between short polls, while the mutex guards the refusal rule,
 * the relay list and the set of relayed sockets. `cuts_` works as a generation number: a relay
 * remembers the value at its accept and ends once it differs. Only the acceptor touches the
 * listener after construction, until the destructor has joined it.
 */
#include "support/mail_counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace kvr::test {
namespace {

// Each wait is short so that the threads notice the stop flag soon.
constexpr int kPollMs = 50;

sockaddr_in loopback(std::uint16_t port, std::uint32_t address = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// Writes all of `n` bytes; false when the peer is gone.
bool send_all(int fd, const char* data, ssize_t n) {
  // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer an
  // error return instead of a SIGPIPE that would end the test process.
  while (n > 0) {
    const ssize_t w = ::send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace

CountingProxy::CountingProxy(std::uint16_t target_port, std::uint32_t listen_address)
    : target_port_(target_port), listen_address_(listen_address) {
  // On failure no thread starts and port() stays 0.
  if (!open_listener()) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Binds the listener to port_ (any port the first time).
bool CountingProxy::open_listener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return false;
  // Lets a reopened listener bind its old port while earlier connections still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port_, listen_address_);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  // Port 0 let the kernel choose. Storing the choice makes each later reopening bind the same
  // port.
  port_ = ntohs(a.sin_port);
  listening_ = true;
  return true;
}

CountingProxy::~CountingProxy() {
  stop_ = true;
  // The acceptor goes first, as it alone adds relays: after this join the list can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  // Joined without the lock, because a relay takes the mutex to deregister its sockets and would
  // otherwise deadlock with this thread.
  for (auto& t : relays) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void CountingProxy::refuse(std::function<bool(int number)> rule) {
  std::lock_guard lock(mutex_);
  refuse_ = std::move(rule);
}

void CountingProxy::cut() {
  std::lock_guard lock(mutex_);
  ++cuts_;
  // Shut down, not closed: each relay still owns its descriptors and closes them itself after
  // waking up.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void CountingProxy::silence(bool on) { silent_ = on; }

void CountingProxy::slow_answers(std::chrono::milliseconds d) { slow_ms_ = d.count(); }

void CountingProxy::listen(bool on) {
  // The wait below is bounded to 200 steps of 10 ms, about two seconds. Connections already
  // accepted carry on.
  want_listening_ = on;
  // The acceptor opens and closes the port itself, between its waits.
  for (int i = 0; i < 200 && listening_ != on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void CountingProxy::accept_loop() {
  while (!stop_) {
    if (want_listening_ != listening_) {
      if (listening_) {
        ::close(listener_);
        listener_ = -1;
        listening_ = false;
      } else if (!open_listener()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      }
      continue;
    }
    if (!listening_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // Counted before the rule is asked, so refused connections are included.
    const int number = ++connections_;
    std::lock_guard lock(mutex_);
    // The rule runs with the mutex held, so it must not call refuse() or cut().
    if (refuse_ && refuse_(number)) {
      ::close(client);
      continue;
    }
    // The mode is fixed at accept: turning silence off later does not release a connection already
    // held.
    if (silent_)
      relays_.emplace_back([this, client] { hold(client); });
    else
      relays_.emplace_back([this, client, cuts = cuts_.load()] { relay(client, cuts); });
  }
}

// Reads and drops what the client sends until it gives up (or the proxy stops).
void CountingProxy::hold(int client) {
  std::array<char, 4096> buffer;
  while (!stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    if (::recv(client, buffer.data(), buffer.size(), 0) <= 0) break;
  }
  ::close(client);
}

void CountingProxy::relay(int client, int cuts) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A cut between the accept and this point found no sockets in the set to shut down. The
    // changed count reveals it, for example 0 at accept and 1 now.
    if (cuts_ != cuts) {
      ::close(server);
      ::close(client);
      return;
    }
    open_fds_.insert(client);
    open_fds_.insert(server);
  }
  std::array<char, 65536> buffer;
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
  bool open = true;
  bool client_spoke = false;         // since the last answer held back
  std::size_t answered_since = 0;    // bytes the server sent since the client last did
  while (open && !stop_ && cuts_ == cuts) {
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    if (cuts_ != cuts) break;
    for (std::size_t i = 0; i < fds.size() && open; ++i) {
      // Hang-ups and errors are read as well, so that recv reports the end and the loop finishes.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (i == 0 && n > 0) {
        client_spoke = true;
        answered_since = 0;
      }
      if (i == 1 && n > 0) answered_since += static_cast<std::size_t>(n);
      // If the server sends 3000 and then 6000 bytes, the second piece reaches 9000 and waits.
      // Later pieces pass at once until the client sends again. Client bytes wait too, as one
      // thread serves both directions.
      if (i == 1 && answered_since >= 8192 && client_spoke && slow_ms_ > 0) {
        client_spoke = false;
        // In short steps, so that a cut or the proxy's end is not kept waiting.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slow_ms_.load());
        while (!stop_ && cuts_ == cuts && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // `1 - i` is the opposite socket. An end or error on either side closes both, so there is no
      // half-open state.
      open = n > 0 && send_all(fds[1 - i].fd, buffer.data(), n);
    }
  }
  {
    // Deregistered before the close, or cut() could shut down an unrelated socket that had been
    // given the same descriptor number.
    std::lock_guard lock(mutex_);
    open_fds_.erase(client);
    open_fds_.erase(server);
  }
  ::close(server);
  ::close(client);
}

}  // namespace kvr::test
