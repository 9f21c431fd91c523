// Heavy generated questions on worker threads while another thread keeps
// saving, as in the program: eight persistent worker threads (the bridge's
// call pool), each question opening a guarded connection on the next worker
// in turn and running one statement that its memory budget stops (or whose
// first row the reader cuts while SQLite still holds it), while a writer
// thread reads a page-sized ticket list from JSON and inserts it on its own
// connection to the same database, over and over. Figures: the resident
// memory before the questions, its peak while they run one at a time and
// two at a time, and what stays after each; the writer's longest save while
// the questions run against its median before them; the median time of one
// heavy question.
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "support/bench_database.h"
#include "support/bench_generated_sql.h"
#include "support/bench_support.h"
#include "support/bench_tickets.h"
#include "util/json_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bench = kvr::bench;
using kvr::ai::nl2sql::GuardedConnection;

// One thread that runs the jobs it is given, one at a time, until it goes.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      job_ = std::move(job);
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || job_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once the rest is ready
};

// Saves of a page-sized ticket list, read from its JSON text and inserted
// row by row in one transaction, with a short pause after each, until the
// writer goes. Each save's time is kept under the phase it began in.
class Writer {
 public:
  explicit Writer(std::filesystem::path file) : file_(std::move(file)), thread_([this] { loop(); }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void enter(int phase) { phase_ = phase; }
  std::vector<double> saves(int phase) {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (const auto& [p, ms] : saves_)
      if (p == phase) out.push_back(ms);
    return out;
  }

 private:
  void loop() {
    auto conn = kvr::util::sqlite::Connection::open(file_);
    if (!conn || !conn->set_busy_timeout(5000)) bench::die("writer: cannot open the database");
    nlohmann::ordered_json list;
    list["tickets"] = kvr::util::json::to_json(bench::bench_tickets(400, 200));
    const std::string body = kvr::util::json::compact(list);
    auto insert = conn->prepare("INSERT INTO bench_saves (body) VALUES (?1)");
    if (!insert) bench::die("writer: " + insert.error());
    while (!stop_) {
      const int phase = phase_;
      const double ms = bench::ms_of([&] {
        const auto tickets = nlohmann::json::parse(body);
        if (!conn->exec("BEGIN")) bench::die("writer: BEGIN failed");
        for (const auto& t : tickets["tickets"]) {
          insert->reset();
          if (!insert->bind(1, t.dump()) || !insert->run()) bench::die("writer: insert failed");
        }
        if (!conn->exec("DELETE FROM bench_saves WHERE id <= (SELECT max(id) FROM bench_saves) - 2000") ||
            !conn->exec("COMMIT"))
          bench::die("writer: commit failed");
      });
      {
        std::lock_guard lock(mu_);
        saves_.emplace_back(phase, ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::filesystem::path file_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{0};
  std::mutex mu_;
  std::vector<std::pair<int, double>> saves_;
  std::thread thread_;  // last: it starts once the rest is ready
};

// One question: a guarded connection of its own and one statement on it,
// which must end short of its result (stopped, or its rows cut).
void heavy_question(const std::filesystem::path& file, const std::string& sql) {
  auto guarded = GuardedConnection::open(file);
  if (!guarded) bench::die(guarded.error());
  const auto r = kvr::ai::nl2sql::execute_generated_sql(*guarded, sql);
  if (r.success && !r.truncated) bench::die("a heavy statement finished: " + sql.substr(0, 60));
}

}  // namespace

int main() {
  const bench::TempDir dir("generated-sql-memory");
  const auto file = dir / "kvr.db";
  auto manager = bench::open_ticket_mix(file, 2000, true);
  if (!manager->connection().lock()->exec("CREATE TABLE bench_saves (id INTEGER PRIMARY KEY, body TEXT)"))
    bench::die("cannot make the save table");
  std::vector<std::string> heavy = bench::memory_heavy_statements();
  // A row of 128 values of the value limit, which the reader cuts at its
  // first row while SQLite still holds the row.
  heavy.push_back("WITH t(x) AS (SELECT printf('%.*c', 524000, 'x')) SELECT " + bench::repeated("x", 128) + " FROM t");

  constexpr std::size_t kWorkers = 8;
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>());
  // Every worker answers a light question first, so each has its heap before
  // the figure of the memory before.
  for (auto& w : workers) {
    w->start([&] {
      auto guarded = GuardedConnection::open(file);
      if (!guarded) bench::die(guarded.error());
      if (!kvr::ai::nl2sql::execute_generated_sql(*guarded, "SELECT COUNT(*) AS n FROM archive_tickets").success)
        bench::die("the light question failed");
    });
    w->wait();
  }

  Writer writer(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double before = bench::resident_mb();

  // One question at a time, each on the next worker.
  constexpr std::size_t kQuestions = 16;
  writer.enter(1);
  bench::reset_peak_resident();
  std::vector<double> question_ms;
  for (std::size_t q = 0; q < kQuestions; ++q) {
    Worker& w = *workers[q % kWorkers];
    const auto start = bench::Clock::now();
    w.start([&, q] { heavy_question(file, heavy[q % heavy.size()]); });
    w.wait();
    question_ms.push_back(bench::ms_since(start));
  }
  const double one_peak = bench::peak_resident_mb();
  const double one_after = bench::resident_mb();

  // Two at once, on two workers, the pair moving on each round.
  writer.enter(2);
  bench::reset_peak_resident();
  for (std::size_t q = 0; q < kQuestions; q += 2) {
    Worker& a = *workers[q % kWorkers];
    Worker& b = *workers[(q + 1) % kWorkers];
    a.start([&, q] { heavy_question(file, heavy[q % heavy.size()]); });
    b.start([&, q] { heavy_question(file, heavy[(q + 1) % heavy.size()]); });
    a.wait();
    b.wait();
  }
  const double two_peak = bench::peak_resident_mb();
  const double two_after = bench::resident_mb();
  writer.enter(3);

  std::vector<double> during = writer.saves(1);
  const std::vector<double> during_two = writer.saves(2);
  during.insert(during.end(), during_two.begin(), during_two.end());
  const std::vector<double> quiet = writer.saves(0);
  if (during.empty() || quiet.empty()) bench::die("the writer saved nothing");

  bench::print_figure("generated_sql_beside_writer_rss_before", before, 1, "MB");
  bench::print_figure("generated_sql_beside_writer_peak_rss", one_peak, 1, "MB");
  bench::print_figure("generated_sql_beside_writer_rss_after", one_after, 1, "MB");
  bench::print_figure("generated_sql_two_at_once_peak_rss", two_peak, 1, "MB");
  bench::print_figure("generated_sql_two_at_once_rss_after", two_after, 1, "MB");
  bench::print_figure("generated_sql_writer_median_save_quiet", bench::median(quiet), 1, "ms");
  bench::print_figure("generated_sql_writer_median_save_during", bench::median(during), 1, "ms");
  bench::print_figure("generated_sql_writer_longest_save_during", *std::max_element(during.begin(), during.end()), 1,
                      "ms");
  bench::print_figure("generated_sql_heavy_question", bench::median(question_ms), 0, "ms");
  return 0;
}
