/*
 * Checks the records around mail scanning and archiving: how a time range key becomes a start, an
 * end and a label, how option objects are read from JSON, and how results are written back. The
 * range test takes a fixed `now` and runs under a fixture that pins the process time zone, because
 * custom dates are read as local days. The other tests need no zone and compare messages or whole
 * JSON texts, so key order and defaults count as well.
 */
#include "lib/archive_task_records.h"
#include "lib/mail_scan_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kvr::lib {
namespace {

using namespace std::chrono;

// Runs a test in UTC+8 and then puts back the previous zone. `TZ` belongs to the whole process,
// and `tzset` has to follow each change for the C library to pick it up.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the pointer from `getenv` may not survive the `setenv` below.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Empty means that `TZ` was not set at all, in which case `TearDown` removes the variable
  // instead of setting it to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ScanRangesByTimeRangeKey) {
  email::TimePoint now = sys_days(year(2024) / 3 / 20) + hours(4);  // 12:00 in UTC+8
  // `start_before_now` is the distance from the start back to `now`. For `today` it is 86,400
  // seconds, so the range begins at 12:00 the day before and not at midnight; `month` is 30 days.
  struct Case {
    ScanOptions options;
    seconds start_before_now;
    const char* label;
  } cases[] = {
      {{"today", {}, {}}, seconds(86'400), "今天"},
      {{"week", {}, {}}, seconds(604'800), "最近一周"},
      {{"twoWeeks", {}, {}}, seconds(1'209'600), "最近二周"},
      {{"month", {}, {}}, seconds(2'592'000), "最近一个月"},
      {{"Today", {}, {}}, seconds(604'800), "自定义范围"},
      {{"custom", {}, {}}, seconds(604'800), "自定义范围"},
      {{"yesterday", "2024-01-01", {}}, seconds(604'800), "自定义范围"},
  };
  // Keys are case sensitive, so `Today` gets the seven-day fallback. So does `yesterday`, whose
  // start date is ignored because the key is not `custom`.
  for (const auto& c : cases) {
    auto r = scan_time_range(c.options, now);
    ASSERT_TRUE(r) << c.options.time_range;
    EXPECT_EQ(now - r->start, c.start_before_now) << c.options.time_range;
    EXPECT_EQ(r->end, now);
    EXPECT_EQ(r->label, c.label);
  }
  // Both days are included in local time: the range opens at midnight on 1 March, which is 16:00
  // UTC on 29 February, and closes at the last second of 31 March.
  auto custom = scan_time_range({"custom", "2024-03-01", "2024-03-31"}, now);
  ASSERT_TRUE(custom);
  EXPECT_EQ(email::rfc3339_local(custom->start), "2024-03-01T00:00:00+08:00");
  EXPECT_EQ(email::rfc3339_local(custom->end), "2024-03-31T23:59:59+08:00");
  // Both dates are malformed here, and the start date is the one reported.
  EXPECT_EQ(scan_time_range({"custom", "2024/03/01", "bad"}, now).error().rfind("解析开始日期失败: ", 0), 0u);
  // An empty start date counts as given and fails to parse, unlike an absent one.
  EXPECT_EQ(scan_time_range({"custom", "", {}}, now).error(), "解析开始日期失败: premature end of input");
  EXPECT_EQ(scan_time_range({"custom", {}, "2024-13-01"}, now).error().rfind("解析结束日期失败: ", 0), 0u);
}

TEST(MailRecords, ScanOptionsAndArchiveOptionsReadingRules) {
  // The array form is positional, so the null skips the start date and the third element lands in
  // the end date.
  auto array = util::json::from_json<ScanOptions>(nlohmann::json::parse(R"(["week", null, "2024-03-01"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->custom_end_date, "2024-03-01");
  EXPECT_EQ(util::json::from_json<ScanOptions>(nlohmann::json::parse(R"({"timeRange": 5})")).error().message,
            "invalid type: integer `5`, expected a string");

  // The unknown key `x` is ignored, and absent optional fields stay empty without becoming false
  // or an empty list.
  auto minimal = read_archive_task_options(nlohmann::json::parse(R"({"timeRange":"week","downloadAttachments":true,"x":1})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->skip_archived.has_value());
  EXPECT_FALSE(minimal->predefined_emails.has_value());
  // A required flag refuses null; it is not read as false.
  EXPECT_EQ(read_archive_task_options(nlohmann::json::parse(R"({"timeRange":"week","downloadAttachments":null})")).error(),
            "invalid type: null, expected a boolean");
  // The error comes from inside the list: the one predefined mail has its other fields but lacks
  // `source`.
  auto no_source = read_archive_task_options(nlohmann::json::parse(
      R"({"timeRange":"custom","downloadAttachments":true,"predefinedEmails":[{"emailUid":"u","subject":"s",
          "senderName":"n","senderAddress":"a","receivedTime":"t","ticketType":"x","attachmentNames":["f"]}]})"));
  EXPECT_EQ(no_source.error(), "missing field `source`");
  // Optional fields cannot be left off the end of the array form, so four elements are refused
  // even though the flag is among them.
  auto short_array = read_archive_task_options(nlohmann::json::parse(R"(["week", null, null, true])"));
  EXPECT_EQ(short_array.error(), "invalid length 4, expected struct ArchiveTaskOptions with 7 elements");
  // A path map must hold strings, so the number fails the whole read.
  auto bad_map = read_archive_task_options(
      nlohmann::json::parse(R"({"timeRange":"week","downloadAttachments":true,"filePathMap":{"a":1}})"));
  EXPECT_FALSE(bad_map);
  auto map = read_archive_task_options(
      nlohmann::json::parse(R"({"timeRange":"week","downloadAttachments":true,"filePathMap":{"a.pdf":"/x/a.pdf"}})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(file_path_map(*map), (std::map<std::string, std::string>{{"a.pdf", "/x/a.pdf"}}));
}

TEST(MailRecords, ResultJsonLayout) {
  ticket_classifier::EmailClassification c;
  c.email_id = "7";
  c.subject = "s";
  c.sender = "f";
  // A float of 0.9 widened to double would print as 0.8999999761581421; the expected text demands
  // the short form.
  c.confidence = 0.9f;
  c.matched_keywords = {"发票"};
  c.email_type = email::EmailType::NonTicket;
  ServerScanResult r;
  r.server_id = "a";
  r.server_name = "b";
  r.success = true;
  r.total_email_count = 1;
  r.non_ticket_email_count = 1;
  // The `true` passed here appears as `has_attachment`, while the download fields keep their
  // defaults of false and an empty list.
  r.classified_emails = {classified_email(c, true)};
  EXPECT_EQ(to_json(r).dump(),
            R"({"server_id":"a","server_name":"b","success":true,"total_email_count":1,"ticket_email_count":0,)"
            R"("non_ticket_email_count":1,"error_message":null,"classified_emails":[{"email_id":"7","subject":"s",)"
            R"("sender":"f","email_type":"NonTicket","email_type_chinese":"非票据邮件","is_ticket":false,)"
            R"("confidence":0.9,"matched_keywords":["发票"],"has_attachment":true,"attachment_downloaded":false,)"
            R"("downloaded_files":[]}]})");
  // `success` is left at its default, which together with an unset `partial` gives the status
  // `failed`.
  ArchiveServerResult failed;
  failed.server_id = "manual_import_server";
  failed.error_message = "登录失败: x";
  EXPECT_EQ(to_json(std::vector<ArchiveServerResult>{failed})->dump(),
            R"([{"server_id":"manual_import_server","server_name":"","success":false,"total_email_count":0,)"
            R"("ticket_email_count":0,"non_ticket_email_count":0,"downloaded_attachments_count":0,)"
            R"("error_message":"登录失败: x","status":"failed","classified_emails":[],"download_results":[]}])");
  // The state beside `success`: a server that fetched some of its mails is partial.
  ArchiveServerResult partial = failed;
  // Changing this flag alone turns `failed` into `partial`; `success` stays false and the error
  // message is kept.
  partial.partial = true;
  ArchiveServerResult completed;
  completed.success = true;
  auto states = to_json(std::vector<ArchiveServerResult>{partial, completed});
  ASSERT_TRUE(states);
  EXPECT_EQ((*states)[0]["status"], "partial");
  EXPECT_EQ((*states)[1]["status"], "completed");
}

}  // namespace
}  // namespace kvr::lib
