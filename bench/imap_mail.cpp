// Mail reading speed against a loopback Dovecot of its own (started with
// tools/services/dovecot.sh in a private folder, over TLS):
//   imap_headers_2000          the search and, one mail after the other, the
//                              INTERNALDATE and header fetches of 2,000 mails
//   imap_headers_2000_imaplib  the same fetches by Python's imaplib, same server, same run
//   imap_full_fetch_200        full fetch and save of 200 mails with a 1 MB attachment each,
//                              one after the other through one fetch session as an archive run does
// Each figure is the median of three runs.
#include "attachment_downloader/attachment_saving.h"
#include "email/imap_search.h"
#include "support/bench_dovecot.h"
#include "support/bench_support.h"
#include "util/process.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace kvr;

namespace {

// Writes `count` Maildir messages (mtimes one minute apart) for `user`.
void fill_maildir(const fs::path& home, const std::string& user, int count, std::size_t attachment_bytes) {
  fs::path cur = home / user / "Maildir" / "cur";
  // The fixed seed gives the same attachment bytes on each run.
  std::mt19937 rng(7);
  std::string blob;
  if (attachment_bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 writes 4 characters for 3 bytes, rounded up to whole groups: 1,048,576 bytes give
    // 349,526 groups, or 1,398,104 characters. As no padding is written, they decode to 1,048,578
    // bytes, two more than asked for.
    std::size_t chars = (attachment_bytes + 2) / 3 * 4;
    for (std::size_t i = 0; i < chars; ++i) {
      blob += kAlphabet[rng() % 64];
      // Breaks after 76 characters, the longest encoded line MIME allows.
      if (i % 76 == 75) blob += '\n';
    }
  }
  for (int i = 1; i <= count; ++i) {
    std::string msg = fmt::format(
        "From: Sender {0} <s{0}@example.com>\nTo: bench@example.com\nSubject: =?UTF-8?B?5Y+R56Wo?= {0}\n"
        "Date: Tue, 05 Mar 2024 10:00:00 +0800\nMessage-ID: <{0}@example.com>\nMIME-Version: 1.0\n",
        i);
    if (attachment_bytes)
      msg += fmt::format(
          "Content-Type: multipart/mixed; boundary=B\n\n--B\nContent-Type: text/plain; charset=utf-8\n\nhi\n--B\n"
          "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
          "Content-Disposition: attachment; filename=\"invoice{}.pdf\"\n\n{}\n--B--\n",
          i, blob);
    else
      msg += "Content-Type: text/plain; charset=utf-8\n\nbody\n";
    // The Date header is the same in all mails; only this time differs. It becomes the file's
    // mtime, from which Dovecot takes INTERNALDATE for a Maildir message. Mail 1 gets 1709596860.
    long when = 1709596800L + i * 60L;
    // The number keeps names unique within the folder, and the ending ":2," with no letters after
    // it is Maildir's mark for a message without flags.
    fs::path p = cur / fmt::format("{}.{:06}.bench:2,", when, i);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the mtime is set; a later write would move the mtime again.
    std::ofstream(p, std::ios::binary) << msg;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    ::chown(p.c_str(), 65534, 65534);
  }
}

// Takes port, CA file, user and password in that order. The clock starts after the imports and the
// TLS context, so interpreter start is left out, while connecting, login and logout count. Its
// only output is the seconds, which main parses.
const char* kImaplib = R"PY(
import imaplib, ssl, sys, time
port, ca, user, pw = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
start = time.perf_counter()
m = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=ctx)
m.login(user, pw)
m.select("INBOX")
typ, data = m.search(None, "ALL")
nums = sorted((int(x) for x in data[0].split()), reverse=True)[:2000]
for n in nums:
    m.fetch(str(n), "(INTERNALDATE)")
    m.fetch(str(n), "(RFC822.HEADER)")
m.logout()
print(time.perf_counter() - start)
)PY";

}  // namespace

int main() {
  using bench::median;
  using bench::seconds_of;
  const bench::BenchDovecot dovecot;
  const fs::path& run = dovecot.run_dir();
  const test::DovecotInfo& info = dovecot.info();
  fs::path home = run / "dovecot" / "home";
  fill_maildir(home, info.bench_user, 2000, 0);
  // The account called empty_user holds the large mails here, apart from the 2,000 small ones, so
  // neither measurement meets the other's messages.
  fill_maildir(home, info.empty_user, 200, 1 << 20);

  email::EmailServer headers = test::dovecot_account(info);
  headers.username = info.bench_user;
  headers.password = info.bench_password;
  std::vector<double> ours, theirs, full;
  // Both clients run in each round, so a change in the machine's load during the run touches both
  // figures alike.
  for (int i = 0; i < 3; ++i) {
    std::size_t listed = 0;
    ours.push_back(seconds_of([&] {
      auto r = email::search_imap_emails(headers, std::nullopt, std::nullopt, 2000);
      // A failed search counts as 0 mails and is reported below, but its time still enters the
      // figure.
      listed = r ? r->size() : 0;
    }));
    if (listed != 2000) std::cerr << "bench_imap_mail: listed " << listed << " mails\n";
    util::ProcessOptions five_minutes;
    five_minutes.timeout = std::chrono::seconds(300);
    auto py = util::run_process({"/usr/bin/python3", "-c", kImaplib, std::to_string(info.imaps_port), info.ca_file,
                                 info.bench_user, info.bench_password},
                                five_minutes);
    // Stays 0 if Python fails or prints no number.
    double secs = 0;
    if (py && py->succeeded()) {
      std::string out = py->standard_output;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      std::from_chars(out.data(), out.data() + out.size(), secs);
    } else {
      std::cerr << "bench_imap_mail: imaplib failed: " << (py ? py->standard_error : py.error()) << '\n';
    }
    theirs.push_back(secs);
  }
  email::EmailServer big = test::dovecot_account(info);
  big.username = info.empty_user;
  fs::path out = run / "saved";
  for (int i = 0; i < 3; ++i) {
    // Each round saves into an emptied folder, so no file of the round before is in the way.
    fs::remove_all(out);
    fs::create_directories(out);
    std::size_t saved = 0;
    // The full fetch writes its date diagnostics to standard output: keep them
    // out of the figures.
    std::ostringstream quiet;
    // The buffer belongs to this round's local stream, so std::cout must get its own back before
    // the round ends; otherwise it would write to a destroyed buffer.
    std::streambuf* shown = std::cout.rdbuf(quiet.rdbuf());
    full.push_back(seconds_of([&] {
      // As the archive run fetches one server's mails.
      std::vector<std::uint32_t> planned;
      // The session is told all message numbers up front and is then asked for them in the same
      // order. Its setup and its end both fall inside the timed call.
      for (std::uint32_t n = 1; n <= 200; ++n) planned.push_back(n);
      email::FullFetchSession fetches(big, std::move(planned));
      for (std::uint32_t n = 1; n <= 200; ++n) {
        auto mail = fetches.fetch(n);
        // A mail that cannot be fetched is skipped and shows up only as a saved count below 200.
        if (!mail) continue;
        std::vector<attachment_downloader::AttachmentToSave> list;
        for (std::size_t k = 0; k < mail->attachments.size(); ++k) {
          auto& a = mail->attachments[k];
          // Moving the data spares a copy of about 1 MB per mail; the size is a field of its own
          // and is read separately.
          list.push_back({a.filename, a.content_type, std::move(a.data), mail->message.date, a.size, k,
                          email::EmailType::OtherTicket});
        }
        for (const auto& r : attachment_downloader::save_attachment_and_extract(list, out, std::to_string(n)))
          saved += r.success ? 1 : 0;
      }
    }));
    std::cout.rdbuf(shown);
    // One attachment in each of 200 mails makes 200 the full count; a shortfall is reported, yet
    // the time is kept.
    if (saved != 200) std::cerr << "bench_imap_mail: saved " << saved << " attachments\n";
  }
  bench::print_figure("imap_headers_2000", median(ours), 3, "s");
  bench::print_figure("imap_headers_2000_imaplib", median(theirs), 3, "s");
  bench::print_figure("imap_full_fetch_200", median(full), 3, "s");
  return 0;
}
