// The attachments folder across runs: files no ticket keeps are saved again
// onto the same file instead of beside it, and a link download never removes
// a file that lies under the name its server gives.
#include "archive_run_fixture.h"

#include "support/mail_archives.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace kvr::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A dining mail's OFD and inline logo, a ZIP's note beside its ticket and an
// archive that cannot be unpacked become no ticket (a link's page does);
// archiving the unchanged mailbox again and again leaves the folder as the
// first run left it.
TEST_F(ArchiveRunTest, ArchivingAgainAddsNoCopyOfFilesNoTicketKeeps) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  const auto mails = mails_with_files_no_ticket_keeps(links.base());
  ASSERT_TRUE(fill_mailbox("archcopies", mails, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archcopies")});
  const fs::path attachments = data_dir_ / "attachments";

  std::map<std::string, std::string> first;
  std::int64_t tickets = 0;
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(fmt::format("run {}", pass));
    auto answer = run(mail_options());
    ASSERT_TRUE(answer.is_array()) << answer.dump();
    EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();
    if (pass == 1) {
      first = folder_files(attachments);
      tickets = live("archive_tickets");
      continue;
    }
    EXPECT_EQ(folder_files(attachments), first);
    EXPECT_EQ(live("archive_tickets"), tickets);
  }
  // Three PDFs and the page are tickets; the OFD, the logo, the note and the
  // broken ZIP lie beside them, kept by none.
  EXPECT_EQ(tickets, 4);
  std::size_t without_ticket = 0;
  for (const auto& [name, bytes] : first)
    without_ticket += count("SELECT COUNT(*) FROM archive_tickets WHERE deleted_at IS NULL AND local_path = '" +
                            (attachments / name).string() + "'") == 0;
  EXPECT_EQ(without_ticket, 4u) << ::testing::PrintToString(first);
}

// A link whose server names its file like another mail's ticket file:
// that file stays, and each mail's ticket keeps its own file.
TEST_F(ArchiveRunTest, ALinkDownloadRemovesNoFileOfTheServersName) {
  KVR_NEED_DOVECOT(d);
  MailLinkFake links;
  const std::string invoice = fixture_pdf("invoice_hotel_stsong.pdf");
  const auto when = util::Clock::now() - 1h;
  ASSERT_TRUE(fill_mailbox("archlinks", {{"酒店电子发票通知", "酒店 <fp@hotel.example>", std::nullopt,
                                          {{"酒店发票.pdf", invoice}}}},
                           when));
  use_servers({archive_account(d, "archlinks")});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  const auto kept = text("SELECT local_path FROM archive_tickets WHERE deleted_at IS NULL");
  ASSERT_TRUE(kept);
  const fs::path ticket_file = *kept;
  ASSERT_EQ(read_text(ticket_file), invoice);

  // The link's last segment is that file's name; a second link gives the same name.
  const std::string name = ticket_file.filename().string();
  ASSERT_TRUE(deliver_to_mailbox(
      "archlinks",
      {"您的电子发票已开具", "开票平台 <noreply@fapiao.example>",
       "<p><a href=\"" + links.base() + "/invoice/" + name + "\">下载PDF</a> <a href=\"" + links.base() + "/invoice/x/" +
           name + "?invoice\">下载发票</a></p>",
       {}},
      when));
  answer = run(mail_options(true));
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_EQ(read_text(ticket_file), invoice);
  const std::string linked = MailLinkFake::pdf_body(name), linked_again = MailLinkFake::pdf_body("x/" + name);
  std::multiset<std::string> held;
  auto rows = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets WHERE deleted_at IS NULL");
  ASSERT_TRUE(rows);
  std::stringstream paths(*rows);
  for (std::string p; std::getline(paths, p);) {
    ASSERT_TRUE(fs::exists(p)) << p;
    held.insert(read_text(p));
  }
  EXPECT_EQ(held, (std::multiset<std::string>{invoice, linked, linked_again}));
}

// Attachment names a mail can make hostile. Each file is saved inside the
// attachments folder with its bytes; a PDF whose name trails spaces or dots,
// hides an encoded NUL or breaks a line gets its ticket; so does one named
// "." or "..", hidden or in the private files' form, saved under a name
// typed by its bytes that begins with no dot; a name without a dot gets no
// made-up extension; and nothing of a name reaches the day's log raw: no NUL
// byte, no line of its own.
TEST_F(ArchiveRunTest, HostileAttachmentNamesKeepTheirBytesTheirTicketsAndTheLogsLines) {
  KVR_NEED_DOVECOT(d);
  struct Case {
    const char* what;
    std::string name;
    std::string disposition;  // raw, instead of the encoded name
    bool ticket;
  };
  const std::string forged = "[2024-01-01 00:00:00.000] [ERROR] forged";
  const std::vector<Case> cases = {
      {"a trailing space", "trail.pdf ", "", true},
      {"trailing dots and spaces", "trail.PDF. .", "", true},
      {"a dot", ".", "", true},
      {"two dots", "..", "", true},
      {"the private files' form", ".download-AAAAAA", "", true},
      {"a hidden name", ".票据.pdf", "", true},
      {"no dot", "nul", "", false},
      {"an encoded NUL in filename*", "", "filename*=UTF-8''trail%00.pdf", true},
      {"an encoded NUL in a continued filename*", "", "filename*0*=UTF-8''%E7%A5%A8%00; filename*1=.pdf", true},
      {"a line break", "票据\n" + forged + ".pdf", "", true},
      {"a NUL and a carriage return", std::string("nul\0byte\r.pdf", 14), "", true},
      {"a way out of the folder", "../../outside.pdf", "", true},
  };
  TestMail mail{"餐饮发票", "餐厅 <fp@restaurant.example>", std::nullopt, {}};
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bodies.push_back(MailLinkFake::pdf_body(fmt::format("hostile-{}", i)));
    mail.attachments.emplace_back(cases[i].name, bodies.back());
    mail.dispositions.push_back(cases[i].disposition);
  }
  ASSERT_TRUE(fill_mailbox("archnames", {mail}, util::Clock::now() - 1h));
  use_servers({archive_account(d, "archnames")});
  auto answer = run(mail_options());
  ASSERT_TRUE(answer.is_array()) << answer.dump();
  EXPECT_TRUE(answer[0]["success"].get<bool>()) << answer.dump();

  const fs::path attachments = data_dir_ / "attachments";
  std::set<std::string> ticket_files;
  auto rows = text("SELECT group_concat(local_path, char(10)) FROM archive_tickets WHERE deleted_at IS NULL");
  std::stringstream paths(rows.value_or(""));
  for (std::string p; std::getline(paths, p);) ticket_files.insert(p);
  const auto files = folder_files(attachments);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.second == bodies[i]; });
    ASSERT_NE(file, files.end()) << ::testing::PrintToString(files);
    EXPECT_EQ(ticket_files.count((attachments / file->first).string()), cases[i].ticket ? 1u : 0u) << file->first;
    if (!cases[i].ticket) EXPECT_EQ(fs::path(file->first).extension(), "") << file->first;
    EXPECT_FALSE(file->first.starts_with('.')) << file->first;
  }
  // No file holding an attachment's bytes lies anywhere else.
  for (const auto& e : fs::recursive_directory_iterator(data_dir_)) {
    if (!e.is_regular_file() || e.path().parent_path() == attachments) continue;
    const std::string bytes = read_text(e.path());
    for (const std::string& body : bodies) EXPECT_NE(bytes, body) << e.path();
  }

  const std::string log = log_text();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a NUL byte in the log";
  EXPECT_EQ(log.find('\r'), std::string::npos) << "a carriage return in the log";
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "a forged line in the log";
  EXPECT_NE(log.find("\\n" + forged), std::string::npos) << "the name's line break is not in the log escaped";
}

}  // namespace
}  // namespace kvr::test
