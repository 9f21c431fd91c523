// The batch attachment download against the loopback Dovecot, through a relay
// that counts connections: the batch answers, per identifier, what the
// single download answers, with the same progress lines, over far fewer
// logins (the first mail's own, one kept for the rest, and one more pair after
// a mail the server refuses).
#include "support/archive_mailbox.h"
#include "support/command_db_fixture.h"
#include "support/mail_counting_proxy.h"
#include "support/mail_dovecot.h"
#include "util/json_reader.h"

#include "lib/data_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;

class BatchDownloadTest : public CommandDbTest {};

TEST_F(BatchDownloadTest, OneLoginServesTheBatchWithTheAnswersOfSingleDownloads) {
  KVR_NEED_DOVECOT(d);
  const std::vector<TestMail> mails = {
      {"12306火车票", "12306 <service@12306.cn>", std::nullopt, {{"火车票.pdf", "%PDF-1.4 train"}}},
      {"酒店电子发票", "酒店 <fp@hotel.example>", std::nullopt,
       {{"发票.pdf", "%PDF-1.4 invoice"}, {"水单.pdf", "%PDF-1.4 folio"}}},
      {"会议通知", "同事 <colleague@example.com>", "<p>明天开会</p>", {}},
      {"机票行程单", "国航 <ticket@airchina.com>", std::nullopt, {{"行程单.pdf", std::string(300'000, 'x')}}},
  };
  ASSERT_TRUE(fill_mailbox("archive7", mails, util::Clock::now() - 1h));
  CountingProxy proxy(d.imaps_port);
  ASSERT_NE(proxy.port(), 0);
  auto account = archive_account(d, "archive7");
  account.port = proxy.port();
  const nlohmann::json server = nlohmann::json::parse(util::json::compact(util::json::to_json(account)));
  // A bad identifier, a number the server refuses, a mail without
  // attachments and a "+" form among the good ones.
  const std::vector<std::string> ids = {"1", "abc", "2", "99", "3", "+4"};

  auto batch = call("batch_download_ticket_attachments", {{"server", server}, {"emailIds", ids}});
  ASSERT_TRUE(batch) << batch.error();
  const nlohmann::json rows = nlohmann::json::parse(batch->dump());
  EXPECT_EQ(proxy.connections(), 4);
  // The lines are delivered by the emitter thread.
  std::vector<nlohmann::json> logs;
  ASSERT_TRUE(eventually([&] {
    logs.clear();
    for (const auto& [name, payload] : app_->events())
      if (name == "scan-log") logs.push_back(payload);
    return !logs.empty() && logs.back()["message"] == "附件下载完成，成功 3/6 个";
  })) << (logs.empty() ? "" : logs.back().dump());

  // Each identifier on its own, one dialogue each, from an empty folder.
  ASSERT_EQ(rows.size(), ids.size());
  auto data = lib::resolve_app_data_dir();
  ASSERT_TRUE(data);
  std::filesystem::remove_all(*data / "attachments");
  const int before = proxy.connections();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto one = call("download_ticket_email_attachments",
                    {{"server", server}, {"emailId", ids[i]}, {"emailSubject", ""}});
    nlohmann::json expected;
    if (one) {
      expected = nlohmann::json::parse(one->dump());
    } else {
      expected = {{"email_id", ids[i]},     {"attachment_name", ""}, {"original_path", ""},
                  {"extracted_files", nlohmann::json::array()}, {"success", false}, {"error_message", one.error()}};
    }
    EXPECT_EQ(without_server_timing(rows[i].dump()), without_server_timing(expected.dump())) << ids[i];
  }
  EXPECT_EQ(proxy.connections() - before, 5);
  // A second click of each saves the same bytes onto the same files.
  auto folder_files = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(*data / "attachments"))
      files[e.path().filename().string()] = read_text(e.path());
    return files;
  };
  const auto once = folder_files();
  EXPECT_EQ(once.size(), 4u);
  for (const std::string& id : ids)
    (void)call("download_ticket_email_attachments", {{"server", server}, {"emailId", id}, {"emailSubject", ""}});
  EXPECT_EQ(folder_files(), once);
  EXPECT_EQ(rows[1]["error_message"], "无效的邮件ID: invalid digit found in string");
  EXPECT_TRUE(rows[3]["error_message"].get<std::string>().starts_with("获取邮件失败: ")) << rows[3].dump();
  EXPECT_EQ(rows[4]["error_message"], "邮件没有附件");
  EXPECT_TRUE(rows[5]["success"].get<bool>()) << rows[5].dump();

  // Progress: i/6 in single precision, cut; errors carry their mail's value.
  std::vector<std::string> shown;
  for (const auto& l : logs)
    shown.push_back(l["log_type"].get<std::string>() + " " + std::to_string(l["progress"].get<int>()) + " " +
                    l["message"].get<std::string>().substr(0, l["message"].get<std::string>().find(':')));
  const std::vector<std::string> expected_lines = {
      "info 16 正在下载附件 [1/6] 邮件ID",  "info 33 正在下载附件 [2/6] 邮件ID",
      "error 33 下载附件失败 邮件ID abc",   "info 50 正在下载附件 [3/6] 邮件ID",
      "info 66 正在下载附件 [4/6] 邮件ID",  "error 66 下载附件失败 邮件ID 99",
      "info 83 正在下载附件 [5/6] 邮件ID",  "info 100 正在下载附件 [6/6] 邮件ID",
      "success 100 附件下载完成，成功 3/6 个",
  };
  EXPECT_EQ(shown, expected_lines);
}

}  // namespace
}  // namespace kvr::test
