/*
 * Runs an external program and talks to it over three pipes from a single thread. run_process
 * creates the pipes, spawns the child with its ends as descriptors 0, 1 and 2, then closes its own
 * copies of those ends and enters a poll loop that feeds input and collects output until both
 * output streams have ended or the deadline passes. Afterwards it reaps the child and turns the
 * wait status into the result. The Fd objects own the pipe ends, so an early return closes them
 * too.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <pthread.h>

extern char** environ;

namespace kvr::util {

namespace {

// Owns one descriptor; -1 means none. It is not copyable, because two owners would close the same
// number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // The reset makes a second close do nothing, and the poll loop reads -1 as a stream that has
    // ended.
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 do not
  // carry the flag, so 0, 1 and 2 stay open there.
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.fd = p[0];
  write_end.fd = p[1];
  return true;
}

// Writes to a pipe whose reader may be gone without the process dying of
// SIGPIPE: the signal is blocked in this thread and a pending one taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, n);
  // The calls below may change errno, and the caller needs the value from write to tell a full
  // pipe from a closed one.
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    const timespec zero{0, 0};
    // The zero timeout takes the pending SIGPIPE without waiting. This has to come before the old
    // mask returns, or the signal would be delivered at that moment.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

std::vector<std::string> merged_environment(const ProcessOptions& options) {
  // Keyed by name, so an override replaces the inherited value and a name given twice keeps its
  // last value. The split is at the first '=', so values may contain more of them.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : options.environment) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty()) return std::unexpected("启动外部程序失败: 没有程序名");
  const std::string& program = argv[0];

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    return std::unexpected(fmt::format("启动外部程序失败: {}: {}", program, std::strerror(errno)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  }

  // The child gets default signal handling, an empty mask, and a process
  // group of its own so that a timeout can kill whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store = merged_environment(options);
  std::vector<char*> env;
  // These pointers lead into env_store, which must stay unchanged until the spawn call has
  // returned.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), env.data())
                     : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The posix_spawn functions return the error number instead of setting errno, hence
  // strerror(rc).
  if (rc != 0) return std::unexpected(fmt::format("启动外部程序失败: {}: {}", program, std::strerror(rc)));

  // The parent has to drop its copies of the child's ends. While it held a write end of an output
  // pipe itself, reading that pipe would never reach end of file.
  in_r.close();
  out_w.close();
  err_w.close();
  // A blocking write of a large input could stall here while the child stalls on its own full
  // output pipe. Without blocking, the loop can turn to reading instead.
  fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::size_t written = 0;
  if (options.standard_input.empty()) in_w.close();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[64 * 1024];
  // Input does not keep the loop alive: once both outputs have ended, what is still unsent is
  // dropped. A descendant that inherited an output pipe does keep it going, up to the deadline.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      // A negative pid addresses the process group, whose number equals the child's pid because
      // the spawn attributes asked for group 0.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    for (Fd* f : {&out_r, &err_r}) {
      if (f->fd >= 0) {
        fds[n] = {f->fd, POLLIN, 0};
        owners[n++] = f;
      }
    }
    if (in_w.fd >= 0) {
      fds[n] = {in_w.fd, POLLOUT, 0};
      owners[n++] = &in_w;
    }
    const int ready = poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // An interrupted poll also gives a negative value; the loop below is then skipped and the
    // remaining time is computed anew.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      // Any event counts, not just the requested one: a hang-up leads to a read of 0 bytes, which
      // closes the stream.
      if (fds[k].revents == 0) continue;
      Fd* f = owners[k];
      if (f == &in_w) {
        // A program that stops reading early simply gets no more input.
        const ssize_t w = write_no_sigpipe(f->fd, options.standard_input.data() + written,
                                           options.standard_input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) f->close();
        if (written >= options.standard_input.size()) f->close();
        continue;
      }
      const ssize_t r = ::read(f->fd, buf, sizeof buf);
      if (r > 0) {
        std::string& sink = f == &out_r ? result.standard_output : result.standard_error;
        // Reading goes on past the cap so that the child does not block on a full pipe. With a cap
        // of 100 and 90 bytes stored, a read of 50 keeps 10; later reads keep none.
        const std::size_t room = options.max_output_bytes > sink.size() ? options.max_output_bytes - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        f->close();
      }
    }
  }
  in_w.close();
  out_r.close();
  err_r.close();

  int status = 0;
  // Collecting the status also removes the zombie; a signal arriving in this thread merely
  // restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kvr::util
