// One whole archive run of 200 mails carrying 400 PDF tickets (hotel and
// dining invoices, two per mail) from a loopback Dovecot of its own (over
// TLS), with the OCR and cloud fakes, into a fresh migrated database, with
// the run's pacing pauses off (they are for the page, not work):
//   archive_run_400            seconds of the run
//   archive_run_peak_rss       the process's peak resident size afterwards
//   archive_run_per_ticket     milliseconds per ticket
#include "archive_pipeline/archive_run.h"
#include "archive_pipeline/pipeline_timing.h"
#include "baidu_ocr/client.h"
#include "hotel_stay/invoice_linking.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "lib/test_support.h"
#include "support/archive_mailbox.h"
#include "support/bench_database.h"
#include "support/bench_dovecot.h"
#include "support/bench_support.h"
#include "support/cloud_fake.h"
#include "support/ocr_fake.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace kvr;

int main() {
  bench::BenchDovecot dovecot;
  const fs::path& run = dovecot.run_dir();
  ::setenv("XDG_DATA_HOME", (run / "data").c_str(), 1);
  const test::DovecotInfo& info = dovecot.info();

  const std::string invoice = test::read_text(fs::path(KVR_SOURCE_DIR) / "tests/fixtures/pdf/invoice_hotel_stsong.pdf");
  std::vector<test::TestMail> mails;
  for (int i = 0; i < 200; ++i) {
    const bool hotel = i % 2 == 0;
    const std::string kind = hotel ? "酒店发票" : "餐饮发票";
    mails.push_back({fmt::format("{} 第{}号", hotel ? "酒店电子发票通知" : "餐饮发票", i),
                     "票据中心 <billing@example.com>",
                     std::nullopt,
                     {{fmt::format("{}{}-1.pdf", kind, i), invoice}, {fmt::format("{}{}-2.pdf", kind, i), invoice}}});
  }
  if (!test::fill_mailbox("archbench", mails, std::chrono::system_clock::now() - std::chrono::hours(1)))
    bench::die("cannot fill the mailbox");

  bench::InstalledDatabase database(run / "kvr.db");
  hotel_stay::install_hotel_invoice_linker();
  test::OcrFake ocr;
  ocr.set_record_bodies(false);
  baidu_ocr::BaiduOcrSettings ocr_settings;
  ocr_settings.base_url = ocr.base_url();
  baidu_ocr::set_default_ocr_settings(ocr_settings);
  test::CloudFake cloud;
  cloud.set_reply("/api/client/ocr/runtime-config",
                  test::CloudFake::json(200, R"({"baiduApiKey":"ak","baiduSecretKey":"sk","enabled":true})"));
  auto dir = lib::resolve_app_data_dir();
  if (!dir) bench::die(dir.error());
  std::ofstream(*dir / "cloud-session.json") << test::cloud_session_json(cloud.base_url(), "tok");
  archive_pipeline::PipelineTimings timings;
  timings.pacing_scale = 0;
  archive_pipeline::set_pipeline_timings(timings);
  auto account = test::archive_account(info, "archbench");
  if (!lib::save_email_servers({account})) bench::die("cannot save the mail account");

  lib::ArchiveTaskOptions options;
  options.time_range = "week";
  options.download_attachments = true;
  auto app = std::make_shared<test::FakeApp>();
  std::ostringstream quiet;
  std::streambuf* shown = std::cout.rdbuf(quiet.rdbuf());
  const auto start = bench::Clock::now();
  auto results = archive_pipeline::run_archive_task(app, options);
  const double secs = bench::seconds_since(start);
  std::cout.rdbuf(shown);
  if (!results || results->empty() || !results->front().success) bench::die("the run failed");
  std::int64_t tickets = 0;
  {
    auto g = database.manager().connection().lock();
    tickets = g->query_int64("SELECT COUNT(*) FROM archive_tickets").value_or(std::nullopt).value_or(0);
  }
  if (tickets != 400) std::cerr << "bench_archive_run: " << tickets << " tickets recorded\n";
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  bench::print_figure("archive_run_400", secs, 2, "s");
  bench::print_figure("archive_run_peak_rss", static_cast<double>(usage.ru_maxrss) / 1024.0, 1, "MB");
  bench::print_figure("archive_run_per_ticket", secs * 1000.0 / 400.0, 2, "ms/ticket");
  return 0;
}
