// Exports 1,000 ticket files (train tickets named from their OCR text, 40 KB
// each, every tenth name clashing) from a migrated database into a fresh
// folder through the export command's steps, and prints the seconds taken.

#include "archive_record_service/archive_details.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_records.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "lib/ticket_export_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

using namespace kvr;
namespace fs = std::filesystem;

int main() {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kvr_bench_export_{}", rd());
  fs::create_directories(dir / "files");
  auto manager = db::testing::open_migrated(dir / "kvr.db");
  if (!manager) return 1;
  db::testing::replace_database_manager(*manager);
  auto run = archive_record_service::create_archive_record("manual", {}, {}, {}, {}, {});
  auto detail = archive_record_service::create_archive_detail(*run, "imap", "a@example.com");
  auto mail = archive_record_service::upsert_archive_email(*detail, "srv", "u", "s", {}, "a", "t", {}, 1);
  std::vector<std::string> ids;
  const std::string body(40 * 1024, 'x');
  {
    auto g = (*manager)->connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    auto st = c.prepare(
        "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, ocr_content, "
        "local_path) VALUES (?1, ?2, ?1, '火车票', ?3, ?4)");
    for (int i = 0; i < 1000; ++i) {
      const std::string id = fmt::format("t{:04}", i);
      const fs::path file = dir / "files" / (id + ".pdf");
      std::ofstream(file, std::ios::binary) << body;
      const std::string ocr = fmt::format("日期: 2024年01月{:02}日\n出发站: 北京南\n到达站: 上海虹桥\n车票金额: ￥{}.0元",
                                          i % 28 + 1, i % 10 == 0 ? 1 : 100 + i);
      st->reset();
      (void)st->bind_all(id, mail->email_record_id, ocr, file.string());
      (void)st->run();
      ids.push_back(id);
    }
    (void)c.exec("COMMIT");
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = lib::export_tickets(ids, (dir / "out").string());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  db::testing::replace_database_manager(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!r || (*r)["success_count"] != 1000) {
    std::fprintf(stderr, "export failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
    return 1;
  }
  std::printf("bench export_1000: %s s\n", fmt::format("{:.2f}", secs).c_str());
  return 0;
}
