// Bridge figures: round-trip latency and calls per second of an at-once
// command over one keep-alive connection; the memory a body costs (peak
// resident memory over the size of a 16 MB ticket-list argument read as the
// save command reads it, and what bodies announced but not sent add); the
// size of a 10,000-ticket save, which the body limit must admit; and the time
// from process start to the printed URL of `kvr_desk --serve`.
#include "lib/args.h"
#include "lib/invoke.h"
#include "support/bench_bridge.h"
#include "support/bench_support.h"
#include "support/bench_tickets.h"
#include "util/json_reader.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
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

// A field of /proc/self/status ("VmRSS") in bytes.
double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const std::size_t at = line.find_first_not_of(" \t", field.size() + 1);
    double kb = 0;
    if (at != std::string::npos) std::from_chars(line.data() + at, line.data() + line.size(), kb);
    return kb * 1024;
  }
  die("no " + field + " in /proc/self/status");
}

// The largest resident size seen while `work` runs, sampled every 200 us
// (the kernel's own high-water mark is not kept current while memory grows).
double peak_rss_during(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  double peak = status_bytes("VmRSS");
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, status_bytes("VmRSS"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, status_bytes("VmRSS"));
}

// The page's save body for `tickets` (what JSON.stringify sends).
std::string save_body(const std::vector<kvr::lib::Ticket>& tickets) {
  nlohmann::ordered_json body;
  body["tickets"] = kvr::util::json::to_json(tickets);
  return kvr::util::json::compact(body);
}

void body_memory() {
  const kvr::bench::TempDir dir("bridge-body");
  kvr::bench::BenchBridge bridge(dir.path(), [](kvr::lib::Invoke call) {
    if (call.name != "bench_save") return false;
    // The arguments read as save_tickets reads them.
    auto list = kvr::lib::Args(call.name, call.args).required<std::vector<kvr::lib::Ticket>>("tickets");
    call.respond(list ? nlohmann::json(list->size()) : nlohmann::json(list.error()));
    return true;
  });

  // A ticket list of 16 MB, its tickets carrying a short raw text.
  std::size_t n = 1000;
  std::string body = save_body(kvr::bench::bench_tickets(n, 200));
  n = n * (16u << 20) / body.size();
  body = save_body(kvr::bench::bench_tickets(n, 200));
  std::vector<double> ratios;
  for (int run = 0; run < 3; ++run) {
    malloc_trim(0);
    const double base = status_bytes("VmRSS");
    const double peak = peak_rss_during([&] {
      if (bridge.post("bench_save", body).body != std::to_string(n)) die("save body not read");
    });
    ratios.push_back((peak - base) / static_cast<double>(body.size()));
  }
  kvr::bench::print_figure("bridge_body_peak_ratio", kvr::bench::median(ratios), 2, "x");

  // Four bodies announced at the limit, one byte of each sent.
  malloc_trim(0);
  const double before = status_bytes("VmRSS");
  std::vector<int> socks;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(bridge.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
    const std::string head = bridge.invoke_head("bench_save", 64u << 20) + "{";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) die("send failed");
    socks.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the bridge reads the heads meanwhile
  kvr::bench::print_figure("bridge_announced_bodies_growth", (status_bytes("VmRSS") - before) / (1 << 20), 1, "MB");
  for (int fd : socks) ::close(fd);

  // The largest body the page sends: the whole list of 10,000 tickets saved,
  // each with the raw text of a typical invoice (500 characters).
  const auto tickets = kvr::bench::bench_tickets(10000, 500);
  kvr::bench::print_figure("tickets_save_body_10k", save_body(tickets).size() / double(1 << 20), 1, "MB");
  kvr::bench::print_figure("tickets_json_file_10k", kvr::lib::serialize_tickets_json(tickets).size() / double(1 << 20),
                           1, "MB");
}

int main() {
  signal(SIGPIPE, SIG_IGN);
  body_memory();
  round_trip();
  start_time();
  return 0;
}
