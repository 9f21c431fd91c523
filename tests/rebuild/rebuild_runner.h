// Starts the real kvr_rebuild binary with an environment and working
// directory of the test's choosing, standard error captured (or sent to a
// given file such as /dev/full), and waits a bounded time for it to end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::rebuild::test {

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally or timed out
  std::string err;  // standard error
  std::string out;  // standard output
};

struct RunOptions {
  std::filesystem::path cwd;
  // The whole environment of the program (nothing is inherited).
  std::vector<std::string> env;
  std::vector<std::string> args;                  // after argv[0]
  std::optional<std::filesystem::path> err_file;  // standard error opened here instead of a pipe
  // Called with the standard error read so far after each piece of it, while
  // the program runs (a test acts on what it says).
  std::function<void(const std::string&)> on_err;
};

inline RunResult run_rebuild(const RunOptions& o) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (o.err_file)
    posix_spawn_file_actions_addopen(&fa, 2, o.err_file->c_str(), O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  std::vector<std::string> argv_s{KVR_REBUILD_BINARY};
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = o.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, KVR_REBUILD_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.err = "spawn failed";
    return r;
  }
  // Read both streams until they close, within a fixed deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (i == 1 && o.on_err) o.on_err(r.err);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (timed_out) ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = !timed_out && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

}  // namespace kvr::rebuild::test
