// Mailboxes of the archive-run tests on the loopback Dovecot: each test owns
// one of the users "archive1".."archive13", "archrerun", "archcopies",
// "archlinks", "archnames", "archidchange", "archlinktwins", "archziptwins",
// "archtwins1".."archtwins15", "archtwins1f".."archtwins15f",
// "archlinktw1".."archlinktw8", "archrendtw1".."archrendtw8", "archziptmp", "archziptmpfull", "archzipfull", "archdisk", "archretry",
// "archedits", "archeditlink", "archeditbad", "archlocked" and "archfull"
// ("archbench" for the benchmark), whose Maildir it replaces with mails built
// here (MIME with PDF or image attachments and HTML bodies with links).
#pragma once

#include "email/email_server.h"
#include "support/mail_dovecot.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvr::test {

struct TestMail {
  std::string subject;
  std::string from = "票据中心 <billing@example.com>";
  std::optional<std::string> html;                           // the body (text/html) when present
  std::vector<std::pair<std::string, std::string>> attachments;  // file name, bytes
  std::string content_type = "application/pdf";              // of every attachment
  // Per attachment, by position: its raw Content-Disposition parameters after
  // "attachment; " instead of the encoded file name, where given and not empty.
  std::vector<std::string> dispositions;
};

// The raw RFC 822 text of a mail dated `when` (UTC).
std::string build_test_mail(const TestMail& mail, std::chrono::system_clock::time_point when);

// Replaces the user's Maildir with `mails` (INTERNALDATE `when` for all, in
// list order); false when the test Dovecot's homes are not there.
bool fill_mailbox(const std::string& user, const std::vector<TestMail>& mails,
                  std::chrono::system_clock::time_point when);

// A changed inbox: the mail that fill_mailbox placed at `position` (from 0)
// taken out of the Maildir, and a new mail delivered with INTERNALDATE
// `when`. Dovecot keeps the UIDs of the mails that stay. False when the
// file is not there or cannot be written.
bool remove_from_mailbox(const std::string& user, std::size_t position);
bool deliver_to_mailbox(const std::string& user, const TestMail& mail, std::chrono::system_clock::time_point when);

// The server gives the user's inbox a new UIDVALIDITY (one above the
// present one), as after its mail store was rebuilt: the Maildir's UID list
// and indexes are dropped and a UID list naming only the new UIDVALIDITY is
// written, so every mail stays and Dovecot numbers them anew. False when
// the inbox has no UID list yet (never selected) or cannot be written.
bool renumber_mailbox(const std::string& user);

// The mail that fill_mailbox placed at `position` made one the server cannot
// read (its file without read permission: Dovecot ends the session whenever
// it is fetched), or readable again. False when the file is not there.
bool set_mail_readable(const std::string& user, std::size_t position, bool readable);

// An IMAP-over-TLS account of that user on the instance.
email::EmailServer archive_account(const DovecotInfo& d, const std::string& user);

}  // namespace kvr::test
