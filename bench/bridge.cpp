// Bridge figures: round-trip latency and calls per second of an at-once
// command over one keep-alive connection, and the time from process start to
// the printed URL of `kvr_desk --serve`.
#include "lib/invoke.h"
#include "support/bench_bridge.h"
#include "support/bench_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace {

using kvr::bench::Clock;
using kvr::bench::die;
void round_trip() {
  const kvr::bench::TempDir dir("bridge");
  kvr::bench::BenchBridge bridge(dir.path(), [](kvr::lib::Invoke call) {
    if (call.name != "bench_ping") return false;
    call.respond(nlohmann::json{{"ok", true}});  // answered at once, like an at-once command
    return true;
  });
  for (int i = 0; i < 200; ++i) bridge.post("bench_ping", "{}");
  constexpr int kCalls = 5000;
  std::vector<double> us;
  us.reserve(kCalls);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    if (bridge.post("bench_ping", R"({"n":1})").status != 200) die("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double secs = kvr::bench::seconds_since(start);
  kvr::bench::print_figure("bridge_roundtrip_p50", kvr::bench::median(us), 1, "us");
  kvr::bench::print_figure("bridge_roundtrip_p99", kvr::bench::percentile(us, 99), 1, "us");
  kvr::bench::print_figure("bridge_calls_per_second", kCalls / secs, 0, "calls/s");
}

// One start of kvr_desk --serve: milliseconds until its URL line arrives.
double start_once(const std::string& desk, const std::string& data_home) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> env_s = {"XDG_DATA_HOME=" + data_home, "XDG_STATE_HOME=" + data_home + "/state",
                                    "HOME=" + data_home};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = desk, a1 = "--serve";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, desk.c_str(), &fa, nullptr, argv, envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char c;
  double ms = -1;
  while (read(fds[0], &c, 1) == 1) {
    if (c == '\n') {
      ms = kvr::bench::ms_since(t0);
      break;
    }
  }
  close(fds[0]);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return ms;
}

void start_time() {
  const auto desk = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kvr_desk";
  if (!std::filesystem::exists(desk)) die(desk.string() + " not built");
  const kvr::bench::TempDir dir("start");
  start_once(desk, dir.path());  // creates and migrates the database
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(start_once(desk, dir.path()));
  kvr::bench::print_figure("bridge_start_to_url", kvr::bench::median(runs), 1, "ms");
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  round_trip();
  start_time();
  return 0;
}
