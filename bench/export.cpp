// Exports 1,000 ticket files (train tickets named from their OCR text, 40 KB
// each, every tenth name clashing) from a migrated database into a fresh
// folder through the export command's steps, and prints the seconds taken.

#include "db/connection.h"
#include "lib/ticket_export_commands.h"
#include "support/bench_database.h"
#include "support/bench_support.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

using namespace kvr;
namespace fs = std::filesystem;

// Seeds the files and their rows in one transaction, then times export_tickets alone. The inner
// block ends the lock and the prepared statement before the export starts. Any count other than
// 1,000 successes ends the run before a figure is printed.
int main() {
  const bench::TempDir dir("export");
  fs::create_directories(dir / "files");
  bench::InstalledDatabase database(dir / "kvr.db");
  const std::string mail = bench::record_archive_mail();
  std::vector<std::string> ids;
  const std::string body(40 * 1024, 'x');
  {
    auto g = database.manager().connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    auto st = c.prepare(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_content, "
        "local_path) VALUES (?1, ?2, ?1, '火车票', ?3, ?4)");
    for (int i = 0; i < 1000; ++i) {
      const std::string id = fmt::format("t{:04}", i);
      const fs::path file = dir / "files" / (id + ".pdf");
      std::ofstream(file, std::ios::binary) << body;
      // Every tenth ticket gets fare 1, so only the day tells those apart, and it repeats: tickets
      // 0 and 140 both read day 01. The other fares, 100 + i, are unique. The modulo 28 keeps each
      // day valid for the month.
      const std::string ocr = fmt::format("日期: 2024年01月{:02}日\n出发站: 北京南\n到达站: 上海虹桥\n车票金额: ￥{}.0元",
                                          i % 28 + 1, i % 10 == 0 ? 1 : 100 + i);
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      st->reset();
      (void)st->bind_all(id, mail, ocr, file.string());
      (void)st->run();
      ids.push_back(id);
    }
    (void)c.exec("COMMIT");
  }
  const auto start = bench::Clock::now();
  auto r = lib::export_tickets(ids, (dir / "out").string());
  const double secs = bench::seconds_since(start);
  if (!r || r->value()["success_count"] != 1000) bench::die("export failed: " + (r ? r->text() : r.error()));
  bench::print_figure("export_1000", secs, 2, "s");
  return 0;
}
