// A real archive run's surroundings: a migrated database, the loopback
// Dovecot with a mailbox of the test's own, the OCR fake, the cloud fake
// (OCR and AI settings) and short pipeline timings.
#pragma once

#include "archive_pipeline/pipeline_timing.h"
#include "baidu_ocr/client.h"
#include "cloud_ocr_config/cloud_ocr_config.h"
#include "db/migrations.h"
#include "hotel_stay/invoice_linking.h"
#include "lib/data_dir.h"
#include "lib/email_servers.h"
#include "support/archive_mailbox.h"
#include "support/cloud_fake.h"
#include "support/mail_archives.h"
#include "support/mail_link_fake.h"
#include "support/command_db_fixture.h"
#include "support/ocr_fake.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kvr::test {

inline std::string fixture_pdf(const std::string& name) {
  return read_text(std::filesystem::path(KVR_TEST_FIXTURES) / "pdf" / name);
}

// Every file of the folder (not below it) with its bytes.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = read_text(e.path());
  return out;
}

// A dining mail's OFD and inline logo, a ZIP's note beside its ticket and an
// archive that cannot be unpacked become no ticket; the three PDFs and the
// page behind the fourth mail's link do.
inline std::vector<TestMail> mails_with_files_no_ticket_keeps(const std::string& link_base) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";
  std::vector<TestMail> mails;
  mails.push_back({"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt,
                   {{"餐饮发票.pdf", MailLinkFake::pdf_body("dining")},
                    {"餐饮发票.ofd", "OFD dining"},
                    {"logo.png", png}}});
  mails.push_back({"12306火车票电子发票", "12306 <service@12306.cn>", std::nullopt,
                   {{"火车票.zip", make_raw_zip({{"火车票.pdf", MailLinkFake::pdf_body("train"), 0x0800},
                                               {"说明.txt", "请妥善保管", 0x0800}})}}});
  mails.push_back({"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                   {{"酒店发票.pdf", fixture_pdf("invoice_hotel_stsong.pdf")}, {"坏.zip", "PK\x03\x04 cut short"}}});
  mails.push_back({"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
                   "<p><a href=\"" + link_base + "/html-as-octet?invoice\">下载发票</a></p>", {}});
  return mails;
}

class ArchiveRunTest : public CommandDbTest {
 protected:
  void SetUp() override {
    CommandDbTest::SetUp();
    archive_pipeline::PipelineTimings t;
    t.pacing_scale = 0;
    t.smart_download_deadline = std::chrono::milliseconds(1500);
    archive_pipeline::set_pipeline_timings(t);
    baidu_ocr::BaiduOcrSettings s;
    s.base_url = ocr_.base_url();
    s.request_timeout = std::chrono::seconds(10);
    baidu_ocr::set_default_ocr_settings(s);
    cloud_ocr_config::testing::reset_store();
    hotel_stay::install_hotel_invoice_linker();
    cloud_.set_reply("/api/client/ocr/runtime-config",
                     CloudFake::json(200, R"({"baiduApiKey":"ak","baiduSecretKey":"sk","enabled":true})"));
    cloud_.set_reply("/api/client/ai/runtime-config",
                     CloudFake::json(200, R"({"llmApiKey":"k","llmBaseUrl":"b","llmModel":"m","embeddingApiKey":"",)"
                                          R"("embeddingBaseUrl":"e","embeddingModel":"em","topK":3})"));
    auto dir = lib::resolve_app_data_dir();
    ASSERT_TRUE(dir) << dir.error();
    data_dir_ = *dir;
    std::ofstream(data_dir_ / "cloud-session.json") << cloud_session_json(cloud_.base_url(), "tok");
    capture_log();
  }

  void TearDown() override {
    archive_pipeline::set_pipeline_timings({});
    baidu_ocr::set_default_ocr_settings({});
    cloud_ocr_config::testing::reset_store();
    CommandDbTest::TearDown();
  }

  void use_servers(std::vector<lib::EmailServer> servers) {
    auto r = lib::save_email_servers(std::move(servers));
    ASSERT_TRUE(r) << r.error();
  }

  // One run through the command; the answer's JSON or "ERR:" + error.
  nlohmann::json run(nlohmann::json options) {
    auto r = call("archive_task_with_attachment_download", {{"options", std::move(options)}});
    if (!r) return nlohmann::json("ERR:" + r.error());
    return nlohmann::json::parse(r->dump());
  }

  // A run over the last month (skip or full) whose answer is a success.
  void month_run(bool skip_archived) {
    auto answer = run({{"timeRange", "month"}, {"downloadAttachments", true}, {"skipArchived", skip_archived}});
    EXPECT_TRUE(answer.is_array() && answer[0]["success"].get<bool>()) << answer.dump();
  }

  static nlohmann::json mail_options(bool skip_archived = false) {
    return {{"timeRange", "week"}, {"downloadAttachments", true}, {"skipArchived", skip_archived}};
  }

  // The messages of the "scan-log" events so far, in order (after the last
  // expected one has arrived: the emitter thread delivers them).
  std::vector<nlohmann::json> scan_logs_until(const std::string& last, std::size_t from = 0) {
    std::vector<nlohmann::json> logs;
    eventually([&] {
      logs.clear();
      auto events = app_->events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].first == "scan-log") logs.push_back(events[i].second);
      for (const auto& l : logs)
        if (l["message"] == last) return true;
      return false;
    });
    return logs;
  }

  // The database opened again by the program's own migration runner, as a
  // start after an upgrade does (after the test laid out an earlier form).
  void reopen_migrated() {
    db::testing::replace_database_manager(nullptr);
    manager_.reset();
    auto m = db::testing::open_migrated(tmp_.path() / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    manager_ = *m;
    db::testing::replace_database_manager(manager_);
  }

  // What an earlier version left of an invoice whose mail's subject read as
  // a folio's: the ticket typed 酒店水单 with a folio row of its file and a
  // stay from its check-in alone, no invoice row.
  void read_as_a_folio_by_an_older_version(const std::string& ticket, const std::string& hotel,
                                           const std::string& check_in, const std::string& total) {
    exec("UPDATE archive_tickets SET ticket_type = '酒店水单' WHERE ticket_record_id = '" + ticket + "'");
    exec("DELETE FROM hotel_invoices WHERE ticket_record_id = '" + ticket + "'");
    exec("UPDATE hotel_stays SET related_invoice_ids = NULL");
    exec("INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, check_in_date, total_amount) VALUES "
         "('misread', '" + ticket + "', '" + hotel + "', '" + check_in + "', '" + total + "')");
    exec("INSERT INTO hotel_stays (stay_id, hotel_name_cn, stay_start_date, related_folio_ids) VALUES "
         "('misread-stay', '" + hotel + "', '" + check_in + "', 'misread')");
  }

  std::int64_t live(const std::string& table) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE deleted_at IS NULL");
  }

  OcrFake ocr_;
  CloudFake cloud_;
  std::filesystem::path data_dir_;
};

}  // namespace kvr::test
