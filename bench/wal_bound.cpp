// The length of kvr.db's -wal file on the running program's write path:
// mails and tickets saved one by one through the archive store on the
// installed database (each save its own commits, as an archive run makes
// them), then one 30 MiB transaction and a pause, then 600 more saves and a
// pause. A thread watches the file's size every millisecond. Figures: the
// largest size in each stretch, the size 2 s into each pause, and the
// longest and median time of one store call (a commit that waited for a
// checkpoint shows as a long call).
#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "archive_record_service/archive_tickets.h"
#include "db/connection.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ars = kvr::archive_record_service;
using kvr::bench::Clock;

constexpr double kMiB = 1024.0 * 1024.0;

long long wal_file_size(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Records the largest size the file has had since the last reset.
class SizeWatch {
 public:
  explicit SizeWatch(fs::path file) : file_(std::move(file)), thread_([this] { run(); }) {}
  ~SizeWatch() {
    stop_ = true;
    thread_.join();
  }
  long long largest_since_reset() {
    const long long now = wal_file_size(file_);
    return std::max(largest_.exchange(now), now);
  }

 private:
  void run() {
    while (!stop_) {
      const long long s = wal_file_size(file_);
      long long seen = largest_.load();
      while (s > seen && !largest_.compare_exchange_weak(seen, s)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  fs::path file_;
  std::atomic<long long> largest_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Saves `count` mails with one ticket each under one server detail, timing
// every store call into `calls_ms`.
void save_mails(const std::string& tag, int count, std::vector<double>& calls_ms) {
  auto run = ars::create_archive_record("manual", std::string("2024-01-01"), std::string("2024-01-31"), {}, {}, {});
  if (!run) kvr::bench::die(run.error());
  auto detail = ars::create_archive_detail(*run, "imap", "bench@example.com");
  if (!detail) kvr::bench::die(detail.error());
  for (int m = 0; m < count; ++m) {
    const std::string uid = fmt::format("{}-{}", tag, m);
    auto start = Clock::now();
    auto mail = ars::upsert_archive_email(*detail, "server-0", uid, "电子发票", {}, "noreply@example.com",
                                          "2024-01-15 10:00:00", std::string("火车票"), 1);
    calls_ms.push_back(kvr::bench::ms_since(start));
    if (!mail) kvr::bench::die(mail.error());
    start = Clock::now();
    auto ticket = ars::save_archive_ticket(mail->email_record_id, "火车票-" + uid, "火车票",
                                           "/data/attachments/" + uid + "/ticket.pdf");
    calls_ms.push_back(kvr::bench::ms_since(start));
    if (!ticket) kvr::bench::die(ticket.error());
  }
}

void pause_and_print(const fs::path& wal, const char* name) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kvr::bench::print_figure(name, wal_file_size(wal) / kMiB, 1, "MiB");
}

}  // namespace

int main() {
  kvr::bench::TempDir dir("wal-bound");
  kvr::bench::InstalledDatabase database(dir / "kvr.db");
  const fs::path wal = dir / "kvr.db-wal";
  SizeWatch watch(wal);
  std::vector<double> calls_ms;

  (void)watch.largest_since_reset();
  save_mails("steady", 30000, calls_ms);
  // Steady small saves: the largest -wal file, and 2 s after they stop.
  kvr::bench::print_figure("wal_steady_largest", watch.largest_since_reset() / kMiB, 1, "MiB");
  pause_and_print(wal, "wal_steady_after_pause");

  // One transaction of 30 MiB, then nothing for 2 s.
  (void)watch.largest_since_reset();
  auto burst = kvr::db::run_in_transaction(database.manager(), [](kvr::util::sqlite::Connection& c) {
    if (auto r = c.exec("CREATE TABLE IF NOT EXISTS bench_burst (k INTEGER PRIMARY KEY, v BLOB)"); !r) return r;
    for (int i = 0; i < 30 * 256; ++i)
      if (auto r = c.execute("INSERT INTO bench_burst VALUES (?1, randomblob(4000))", i); !r) return r;
    return std::expected<void, std::string>{};
  });
  if (!burst) kvr::bench::die(burst.error());
  kvr::bench::print_figure("wal_burst_largest", watch.largest_since_reset() / kMiB, 1, "MiB");
  pause_and_print(wal, "wal_burst_after_pause");

  (void)watch.largest_since_reset();
  save_mails("after", 600, calls_ms);
  kvr::bench::print_figure("wal_600_saves_largest", watch.largest_since_reset() / kMiB, 1, "MiB");
  pause_and_print(wal, "wal_600_saves_after_pause");

  // One store call (a mail or a ticket, each with its commits), over all the saves.
  kvr::bench::print_figure("wal_longest_save", *std::max_element(calls_ms.begin(), calls_ms.end()), 1, "ms");
  kvr::bench::print_figure("wal_median_save", kvr::bench::median(calls_ms), 2, "ms");
  return 0;
}
