/*
 * Runs a function in a forked child and lets the parent talk to it over two pipes, one per
 * direction. The constructor forks and keeps the parent's ends; read and read_line take from
 * buffer_, which fill tops up with a poll followed by one read. wait appends to the same buffer,
 * so output that arrives meanwhile can still be read afterwards. ended and wait reap the child and
 * store the result in ended_, which tells the destructor whether there is still a process to kill.
 */
#include "support/forked_child.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace kvr::test {

ForkedChild::ForkedChild(const std::function<void(int out, int in)>& body) {
  int up[2], down[2];
  if (::pipe(up) != 0) return;
  if (::pipe(down) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return;
  }
  pid_ = ::fork();
  // Both processes drop the pipe ends they don't use: end of file arrives once the last write end
  // is closed, so a copy of down[1] kept in the child would leave wait_for_end blocked.
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    body(up[1], down[0]);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  from_ = up[0];
  to_ = down[1];
}

ForkedChild::~ForkedChild() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  // A reaped child is skipped, as its pid may by then belong to another process.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ForkedChild::tell(char c) const { return started() && ::write(to_, &c, 1) == 1; }

bool ForkedChild::fill(std::chrono::steady_clock::time_point deadline) const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  pollfd p{from_, POLLIN, 0};
  if (!started() || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[4096];
  const ssize_t got = ::read(from_, buf, sizeof buf);
  if (got <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(got));
  return true;
}

bool ForkedChild::read(void* data, std::size_t n, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // On failure the bytes stay buffered: asking for 8 when 5 came returns false and leaves the 5
  // for a later read.
  while (buffer_.size() < n) {
    if (!fill(deadline)) return false;
  }
  std::memcpy(data, buffer_.data(), n);
  buffer_.erase(0, n);
  return true;
}

std::optional<std::string> ForkedChild::read_line(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.find('\n') == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  const std::size_t end = buffer_.find('\n');
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

std::string ForkedChild::how(int status) const {
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("exited with {}", WEXITSTATUS(status));
}

std::string ForkedChild::ended() const {
  if (ended_) return *ended_;
  int status = 0;
  // WNOHANG yields 0 while the child runs, so nothing is cached yet.
  if (!started() || ::waitpid(pid_, &status, WNOHANG) != pid_) return "";
  ended_ = how(status);
  return *ended_;
}

std::string ForkedChild::wait(std::chrono::milliseconds limit) const {
  if (ended_ || !started()) return ended_.value_or("");
  // The child's output ends as it exits: read on to that end, then reap it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{from_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "still running";
    char buf[4096];
    const ssize_t got = ::read(from_, buf, sizeof buf);
    if (got <= 0) break;
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return "";
  ended_ = how(status);
  return *ended_;
}

void ForkedChild::write_all(int out, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(out, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ForkedChild::wait_for_end(int in) {
  char c;
  while (::read(in, &c, 1) == 1) {
  }
}

}  // namespace kvr::test
