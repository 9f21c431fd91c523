// One whole archive run of 200 mails carrying 400 PDF tickets (hotel and
// dining invoices, two per mail, each an invoice of its own) from a loopback Dovecot of its own (over
// TLS), with the OCR and cloud fakes, with the run's pacing pauses off (they
// are for the page, not work), into a fresh migrated database and into
// databases already holding the generated ticket mix of 20,000 and 100,000
// tickets (a heavy user's history: the stays, folios and invoices the run's
// invoices are matched against and its clean-up relinks; settled first by
// one untimed hotel clean-up, as every earlier run of that user ended):
//   archive_run_400                  seconds of the run into the empty database
//   archive_run_peak_rss             the process's peak resident size after it
//   archive_run_per_ticket           milliseconds per ticket of that run
//   archive_run_400_base_20000       seconds of the run into the 20,000 tickets
//   archive_run_400_base_100000      the same at 100,000 tickets
//   archive_run_growth_100000        the run at 100,000 against the empty one
//   stay_candidates_per_invoice_base_N   microseconds of the stay-candidate
//                                    read (amount and date) per new hotel
//                                    invoice of the run, replayed on the
//                                    database the run left: median of 5
//                                    rounds over every such invoice
//   stay_candidates_growth           that read at 100,000 against 20,000
// On standard error, per base, the run's time stage by stage (by the scan log
// lines that open each stage). KVR_BENCH_ARCHIVE_BASES (e.g. "0,20000")
// limits the bases; KVR_BENCH_KEEP=1 keeps their databases after the runs.
#include "archive_pipeline/archive_run.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/ticket_paths.h"
#include "baidu_ocr/client.h"
#include "hotel_stay/invoice_linking.h"
#include "hotel_stay/stay_candidates.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "lib/test_support.h"
#include "support/archive_mailbox.h"
#include "support/bench_database.h"
#include "support/bench_dovecot.h"
#include "support/bench_support.h"
#include "support/cloud_fake.h"
#include "support/ocr_fake.h"
#include "support/pdf_content_fixture.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;
using namespace kvr;

namespace {

// The page's handle, noting when each scan log line arrived.
class StageClock : public test::FakeApp {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (payload.is_object() && payload.contains("message") && payload["message"].is_string()) {
      std::lock_guard<std::mutex> g(lines_mutex_);
      lines_.emplace_back(bench::Clock::now(), payload["message"].get<std::string>());
    }
    FakeApp::emit(event, payload);
  }
  std::vector<std::pair<bench::Clock::time_point, std::string>> lines() {
    std::lock_guard<std::mutex> g(lines_mutex_);
    return lines_;
  }

 private:
  std::mutex lines_mutex_;
  std::vector<std::pair<bench::Clock::time_point, std::string>> lines_;
};

// The stages of a run, each opened by the first scan log line holding its
// text; the mails' stage runs from the start to the first of them.
constexpr std::pair<const char*, const char*> kStages[] = {
    {"folio_dedup", "[酒店水单] 开始统一去重"},
    {"redundant_folios", "[酒店水单] 清理未关联重复水单"},
    {"relink", "[酒店水单] 批量重链住宿"},
    {"invoice_dedup", "[酒店发票] 开始统一去重"},
};

void print_stages(std::size_t base, bench::Clock::time_point start, bench::Clock::time_point end,
                  const std::vector<std::pair<bench::Clock::time_point, std::string>>& lines) {
  std::vector<std::pair<std::string, bench::Clock::time_point>> marks{{"mails", start}};
  for (const auto& [name, text] : kStages)
    for (const auto& [at, line] : lines)
      if (line.find(text) != std::string::npos) {
        marks.emplace_back(name, at);
        break;
      }
  std::string out = fmt::format("archive_run stages at base {}:", base);
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto until = i + 1 < marks.size() ? marks[i + 1].second : end;
    out += fmt::format(" {} {:.3f} s", marks[i].first,
                       std::chrono::duration<double>(until - marks[i].second).count());
  }
  std::cerr << out << "\n";
}

struct RunFigures {
  double seconds = 0;
  double candidates_us = 0;
};

// One run into a database of `base` generated tickets, in a data folder of
// its own (its account, session and archive files), on the shared mailbox.
RunFigures run_into(const fs::path& folder, const test::DovecotInfo& info, std::size_t base) {
  const fs::path data = folder / fmt::format("data-{}", base);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const fs::path file = folder / fmt::format("kvr-{}.db", base);
  if (base > 0) bench::open_ticket_mix(file, base, false);
  bench::InstalledDatabase database(file);
  if (base > 0) {
    // The generator lists each hotel invoice in the stays of the three
    // folios after it; the hotel clean-up that ended every earlier run of
    // such a user has settled that, so it runs once here, untimed.
    const double settle = bench::seconds_of(
        [] { archive_pipeline::run_hotel_cleanup(std::make_shared<test::FakeApp>(), "settle"); });
    std::cerr << fmt::format("archive_run base {}: settled by one hotel clean-up in {:.3f} s\n", base, settle);
  }
  std::int64_t invoices_before = 0;
  {
    auto g = database.manager().connection().lock();
    invoices_before = g->query_int64("SELECT COALESCE(MAX(rowid), 0) FROM hotel_invoices")->value_or(0);
  }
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
  auto account = test::archive_account(info, "archbench");
  if (!lib::save_email_servers({account})) bench::die("cannot save the mail account");

  lib::ArchiveTaskOptions options;
  options.time_range = "week";
  options.download_attachments = true;
  auto app = std::make_shared<StageClock>();
  std::ostringstream quiet;
  std::streambuf* shown = std::cout.rdbuf(quiet.rdbuf());
  const auto start = bench::Clock::now();
  auto results = archive_pipeline::run_archive_task(app, options);
  const auto end = bench::Clock::now();
  std::cout.rdbuf(shown);
  if (!results || results->empty() || !results->front().success) bench::die("the run failed");
  RunFigures figures;
  figures.seconds = std::chrono::duration<double>(end - start).count();
  print_stages(base, start, end, app->lines());

  auto g = database.manager().connection().lock();
  const std::int64_t tickets =
      g->query_int64("SELECT COUNT(*) FROM archive_tickets WHERE email_record_id IS NOT 'seed-mail'")
          ->value_or(0);
  if (tickets != 400) std::cerr << "bench_archive_run: " << tickets << " tickets recorded at base " << base << "\n";
  // The read as the linker asks it, for each hotel invoice the run saved.
  struct Asked {
    std::optional<std::string> amount;
    std::string date, seller;
  };
  std::vector<Asked> asked;
  auto st = g->prepare("SELECT total_amount, invoice_date, seller_name FROM hotel_invoices WHERE rowid > ?1");
  if (!st || !st->bind(1, invoices_before)) bench::die("cannot read the run's invoices");
  while (*st->step())
    asked.push_back({st->column_text(0), hotel_stay::parse_invoice_date_text(st->column_text_or_empty(1)),
                     st->column_text_or_empty(2)});
  if (asked.empty()) bench::die("the run saved no hotel invoice");
  const double ms = bench::median_ms(5, [&] {
    for (const auto& a : asked)
      if (!hotel_stay::find_stays_by_amount_and_date(*g, a.amount, a.date, a.seller)) bench::die("the read failed");
  });
  figures.candidates_us = ms * 1000.0 / static_cast<double>(asked.size());
  return figures;
}

std::vector<std::size_t> bases() {
  std::vector<std::size_t> out;
  if (const char* e = std::getenv("KVR_BENCH_ARCHIVE_BASES")) {
    std::stringstream in(e);
    for (std::string part; std::getline(in, part, ',');)
      if (!part.empty()) out.push_back(static_cast<std::size_t>(std::stoul(part)));
  }
  if (out.empty()) out = {0, 20000, 100000};
  return out;
}

}  // namespace

int main() {
  bench::BenchDovecot dovecot;
  const test::DovecotInfo& info = dovecot.info();
  bench::TempDir bases_dir("archive_run_bases");
  if (std::getenv("KVR_BENCH_KEEP")) bases_dir.keep();

  // 400 invoices of their own (one file 400 times would be one ticket).
  const auto invoice = [](int n) {
    return test_support::make_text_pdf(
        {"电子发票（普通发票）", fmt::format("发票号码: 2444{:016}", n), "开票日期: 2026年11月02日",
         "销售方名称: 杭州湖滨测试酒店有限公司", fmt::format("价税合计（大写） 壹仟贰佰捌拾圆整 （小写）¥{}.00", 100 + n)},
        fmt::format("20261217{:06}", n));
  };
  std::vector<test::TestMail> mails;
  for (int i = 0; i < 200; ++i) {
    const bool hotel = i % 2 == 0;
    const std::string kind = hotel ? "酒店发票" : "餐饮发票";
    mails.push_back({fmt::format("{} 第{}号", hotel ? "酒店电子发票通知" : "餐饮发票", i),
                     "票据中心 <billing@example.com>",
                     std::nullopt,
                     {{fmt::format("{}{}-1.pdf", kind, i), invoice(2 * i)},
                      {fmt::format("{}{}-2.pdf", kind, i), invoice(2 * i + 1)}}});
  }
  if (!test::fill_mailbox("archbench", mails, std::chrono::system_clock::now() - std::chrono::hours(1)))
    bench::die("cannot fill the mailbox");

  hotel_stay::install_hotel_invoice_linker();
  archive_pipeline::PipelineTimings timings;
  timings.pacing_scale = 0;
  archive_pipeline::set_pipeline_timings(timings);

  std::map<std::size_t, RunFigures> by_base;
  for (std::size_t base : bases()) {
    by_base[base] = run_into(bases_dir.path(), info, base);
    const RunFigures& f = by_base[base];
    if (base == 0) {
      struct rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      bench::print_figure("archive_run_400", f.seconds, 2, "s");
      bench::print_figure("archive_run_peak_rss", static_cast<double>(usage.ru_maxrss) / 1024.0, 1, "MB");
      bench::print_figure("archive_run_per_ticket", f.seconds * 1000.0 / 400.0, 2, "ms/ticket");
    } else {
      bench::print_figure(fmt::format("archive_run_400_base_{}", base), f.seconds, 2, "s");
    }
    bench::print_figure(fmt::format("stay_candidates_per_invoice_base_{}", base), f.candidates_us, 1, "us");
  }
  if (by_base.contains(0) && by_base.contains(100000))
    bench::print_figure("archive_run_growth_100000", by_base[100000].seconds / by_base[0].seconds, 2, "x");
  if (by_base.contains(20000) && by_base.contains(100000))
    bench::print_figure("stay_candidates_growth", by_base[100000].candidates_us / by_base[20000].candidates_us, 2,
                        "x");
  return 0;
}
