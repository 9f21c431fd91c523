/*
 * Plays a fixed list of steps to each TCP client that connects on loopback. One thread accepts
 * connections and gives each its own thread, which walks the script from the start with its own
 * tag and input buffer. The received lines of all connections go into one list under the mutex,
 * which also guards the stop flag. Waits are either short polls or waits on the condition
 * variable, so the destructor can end them and join the threads.
 */
#include "support/mail_script_fake.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kvr::test {

MailScriptFake::MailScriptFake(std::vector<MailScriptStep> script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  // sin_port was left 0, so the kernel picked a free port; getsockname reads back which one.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because serve() uses the listening socket at once.
  acceptor_ = std::thread([this] { serve(); });
}

MailScriptFake::~MailScriptFake() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined before the connection threads: only the acceptor adds to connections_, so after this
  // the vector no longer changes.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::vector<std::string> MailScriptFake::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool MailScriptFake::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting too, so a stop that came earlier is not missed.
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void MailScriptFake::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      play(fd);
      ::close(fd);
    });
  }
}

void MailScriptFake::play(int fd) {
  std::string tag = "*";
  // Bytes read beyond one line wait here for the next Receive step, so two commands arriving in
  // one packet serve two steps.
  std::string pending;
  auto send_all = [&](std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the test process. A partial send goes round the loop again.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  auto with_tag = [&](const std::string& t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t.compare(i, 5, "{tag}") == 0) {
        out += tag;
        // With the loop's own ++i this skips the five characters of "{tag}": after "a1 NOOP",
        // "{tag} OK" is sent as "a1 OK".
        i += 4;
      } else {
        out += t[i];
      }
    }
    return out;
  };
  for (const auto& step : script_) {
    switch (step.kind) {
      case MailScriptStep::Kind::Send:
        if (step.gap.count() > 0 && !pause(step.gap)) return;
        if (!send_all(with_tag(step.text))) return;
        break;
      case MailScriptStep::Kind::Trickle:
        for (char c : with_tag(step.text)) {
          // The gap comes before every byte, the first included: three bytes at 10 ms take at
          // least 30 ms.
          if (!pause(step.gap)) return;
          if (!send_all(std::string_view(&c, 1))) return;
        }
        break;
      case MailScriptStep::Kind::Receive: {
        for (;;) {
          auto eol = pending.find("\r\n");
          if (eol != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 2);
            // A line without a blank, such as "DONE", becomes the tag as a whole.
            tag = line.substr(0, line.find(' '));
            std::lock_guard lock(mutex_);
            received_.push_back(line);
            break;
          }
          pollfd p{fd, POLLIN, 0};
          int r = ::poll(&p, 1, 50);
          {
            std::lock_guard lock(mutex_);
            if (stop_) return;
          }
          if (r <= 0) continue;
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) return;
          pending.append(buf, static_cast<std::size_t>(n));
        }
        break;
      }
      case MailScriptStep::Kind::Stall: {
        std::unique_lock lock(mutex_);
        // Holds the connection until the fake stops or the client hangs up.
        while (!stop_) {
          // Released during the poll, so other connections and the destructor can take the mutex.
          lock.unlock();
          pollfd p{fd, POLLIN, 0};
          int r = ::poll(&p, 1, 50);
          if (r > 0) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
          }
          lock.lock();
        }
        return;
      }
      case MailScriptStep::Kind::Close: return;
    }
  }
  // End of script: wait for the client to hang up (bounded by the fake's life).
  while (pause(std::chrono::milliseconds(20))) {
    // Input after the last step is read and dropped, not recorded; the connection stays open until
    // the client closes it.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char buf[256];
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
    }
  }
}

}  // namespace kvr::test
