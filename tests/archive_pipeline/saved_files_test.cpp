// The attachments folder across runs: files no ticket keeps are saved again
// onto the same file instead of beside it, and a link download never removes
// a file that lies under the name its server gives.
#include "archive_run_fixture.h"

#include "support/mail_archives.h"
#include "support/mail_link_fake.h"

#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace kvr::test
