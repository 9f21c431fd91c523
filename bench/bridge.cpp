// Bridge figures: round-trip latency and calls per second of an at-once
// command over one keep-alive connection, and the time from process start to
// the printed URL of `kvr_desk --serve`.
#include "shell/desktop_app.h"
#include "shell/shell.h"

#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kKey = "bench-key-0123456789";

void round_trip() {
  kvr::shell::ShellBuilder b(kKey);
  kvr::shell::register_default_plugins(b);
  b.invoke_handler([](kvr::lib::Invoke call) {
    if (call.name != "bench_ping") return false;
    call.respond(nlohmann::json{{"ok", true}});  // answered at once, like an at-once command
    return true;
  });
  char tmpl[] = "/tmp/kvr-bench-bridge-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  kvr::shell::RunOptions opt;
  opt.data_dir = std::filesystem::path(tmpl) / "data";
  opt.local_data_dir = std::filesystem::path(tmpl) / "local";
  auto shell = b.build(*kvr::shell::build_app_context(&kvr::shell::EMBEDDED_ASSETS), opt);
  if (!shell) {
    fmt::print(stderr, "bridge: {}\n", shell.error());
    return;
  }
  httplib::Client cli("127.0.0.1", (*shell)->bridge().port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const httplib::Headers h{{"X-Invoke-Key", kKey}, {"Origin", (*shell)->bridge().origin()}};
  for (int i = 0; i < 200; ++i) cli.Post("/invoke/bench_ping", h, "{}", "application/json");
  constexpr int kCalls = 5000;
  std::vector<double> us;
  us.reserve(kCalls);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = Clock::now();
    auto r = cli.Post("/invoke/bench_ping", h, R"({"n":1})", "application/json");
    if (!r || r->status != 200) {
      fmt::print(stderr, "bridge: call failed\n");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  fmt::print("bench bridge_roundtrip_p50: {:.1f} us\n", us[us.size() / 2]);
  fmt::print("bench bridge_roundtrip_p99: {:.1f} us\n", us[us.size() * 99 / 100]);
  fmt::print("bench bridge_calls_per_second: {:.0f} calls/s\n", kCalls / secs);
  shell->reset();
  std::filesystem::remove_all(tmpl);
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
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  if (!std::filesystem::exists(desk)) {
    fmt::print(stderr, "bridge: {} not built\n", desk.string());
    return;
  }
  char tmpl[] = "/tmp/kvr-bench-start-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  start_once(desk, tmpl);  // creates and migrates the database
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(start_once(desk, tmpl));
  std::sort(runs.begin(), runs.end());
  fmt::print("bench bridge_start_to_url: {:.1f} ms\n", runs[runs.size() / 2]);
  std::filesystem::remove_all(tmpl);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  round_trip();
  start_time();
  return 0;
}
