// The files of one ticket mail within a run: its attachments saved (archives
// unpacked), its counters and hotel fallback written to its archive mail, and
// the invoices behind the links of its body downloaded, each within the
// run's overall limit per link.
#include "archive_pipeline/extraction_stage.h"
#include "archive_pipeline/link_retries.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/plain_link_placement.h"
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_email_links.h"
#include "archive_record_service/archive_emails.h"
#include "archive_record_service/archive_tickets.h"
#include "archive_record_service/mail_ticket_files.h"
#include "archive_record_service/store_operation.h"
#include "attachment_downloader/attachment_naming.h"
#include "attachment_downloader/attachment_saving.h"
#include "db/connection.h"
#include "lib/file_io.h"
#include "lib/path_text.h"
#include "link_downloader/mail_links.h"
#include "link_downloader/plain_download.h"
#include "logger/logger.h"
#include "smart_downloader/download_typing.h"
#include "smart_downloader/smart_downloader.h"
#include "ticket_classifier/mail_classifier.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace kvr::archive_pipeline {
namespace {

namespace fs = std::filesystem;
using archive_record_service::Connection;

// The lower-cased extension of a file name: after its last '.', none for a
// name whose only '.' leads and for "..".
std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  if (name == ".." || name == ".") return "";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return util::text::to_lower(std::string_view(name).substr(dot + 1));
}

std::expected<void, std::string> update_downloaded_count(const std::string& email_record_id, std::uint32_t saved) {
  auto r = archive_record_service::run_store_operation(
      "更新邮件下载数量失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
        return conn.execute("UPDATE archive_emails SET downloaded_attachment_count = ?1 WHERE email_record_id = ?2",
                            static_cast<std::int64_t>(saved), email_record_id);
      });
  if (!r) logger::error(fmt::format("[邮件明细] 更新下载数量失败: {}", r.error()));
  return r;
}

std::expected<void, std::string> apply_hotel_fallback(const std::string& uid, const std::string& email_record_id) {
  if (!db::database_manager()) return {};
  auto r = archive_record_service::run_store_operation("", [&](Connection& conn) -> std::expected<void, std::string> {
    return conn.execute(
        "UPDATE archive_emails SET ticket_type = '酒店发票' WHERE email_record_id = ?1 AND ticket_type = '其他票据'",
        email_record_id);
  });
  if (r)
    logger::info(fmt::format("[附件兜底] 邮件 {} (record_id={}) 从 OtherTicket 修正为 HotelInvoice（附件名关键词匹配）",
                             uid, email_record_id));
  else
    logger::error(fmt::format("[附件兜底] 修正 archive_emails.ticket_type 失败: {}", r.error()));
  return r;
}

// The entries an unpacking left out, for its attachment's scan-log line:
// the first few with their reasons, and how many there were.
std::string left_out_text(const std::vector<std::string>& lines) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) out += (i == 0 ? "" : "；") + lines[i];
  if (lines.size() > kShown) out += fmt::format("；等共 {} 项", lines.size());
  return out;
}

bool show_link_lines(const std::string& url) {
  return url.find("/allow/service/getEwmImg.do") == std::string::npos && url.find("/group3/M00/") == std::string::npos &&
         link_downloader::is_downloadable_mail_link(url, "");
}

// Whether a link names an invoice form the archive keeps no ticket of
// (XML, OFD) rather than a PDF: by its text, its path's extension or a
// query value.
bool names_other_invoice_form(const link_downloader::DownloadLink& link) {
  const std::string text = util::text::to_lower(link.text);
  const bool text_names = (text.find("xml") != std::string::npos || text.find("ofd") != std::string::npos) &&
                          text.find("pdf") == std::string::npos;
  const std::string url = util::text::to_lower(link.url);
  const auto query = url.find('?');
  const std::string path = url.substr(0, std::min(url.find('#'), query));
  const bool path_names = path.ends_with(".xml") || path.ends_with(".ofd");
  bool query_names = false;
  if (query != std::string::npos)
    for (std::string_view form : {"=xml", "=ofd"}) {
      for (auto at = url.find(form, query); at != std::string::npos; at = url.find(form, at + 1)) {
        const auto end = at + form.size();
        if (end == url.size() || url[end] == '&' || url[end] == '#') query_names = true;
      }
    }
  return text_names || path_names || query_names;
}

// Removes a copy this run just made of a file that one of the mail's tickets
// already keeps (its bytes or its invoice): only a file this run wrote that
// no ticket names, and only while the ticket's own file is there.
// With `kept` empty: a download that waits to be told from a ticket's file
// goes, and the link is asked again once due.
void drop_copy_of_ticket_file(attachment_downloader::FilesWritten& written, const fs::path& copy,
                              const std::string& kept) {
  std::error_code ec;
  if (lib::path_to_text(copy) == kept || !written.contains(copy)) return;
  if (!kept.empty() && !fs::is_regular_file(kept, ec)) return;
  if (archive_record_service::ticket_file_keeper(lib::path_to_text(copy), "", "") !=
      attachment_downloader::FileKeeper::Nobody)
    return;
  if (fs::remove(copy, ec)) written.erase(copy);
}

}  // namespace

smart_downloader::SmartDownloadResult bounded_smart_download(const smart_downloader::SmartDownloader& d,
                                                             const std::string& url,
                                                             const smart_downloader::MailMetadata& meta) {
  const auto limit = pipeline_timings().smart_download_deadline;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  smart_downloader::SmartDownloadResult r;
  bool reached = false;
  {
    smart_downloader::ScopedDownloadDeadline guard(deadline);
    r = smart_downloader::smart_download_invoice_link(d, url, meta);
    reached = smart_downloader::download_deadline_reached();
  }
  if (!r.success && (reached || std::chrono::steady_clock::now() >= deadline)) {
    logger::error(fmt::format("智能下载整体超时: {}", url));
    smart_downloader::SmartDownloadResult timed_out;
    timed_out.error_message =
        fmt::format("下载超时（{}秒）", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    timed_out.cause = smart_downloader::FailureCause::MayPass;
    smart_downloader::note_host_unreachable();
    return timed_out;
  }
  return r;
}

void collect_ticket_mail_files(ArchiveRunContext& run, ServerWorkState& s, const TicketMailEntry& entry,
                               email::FetchedMail& mail, std::uint32_t progress) {
  auto line = [&](std::string_view message, std::string_view type) {
    server_log(run, s, message, type, std::nullopt, progress);
  };
  EmailType effective = entry.email_type;
  bool fallback = false;
  if (entry.email_type == EmailType::OtherTicket)
    for (const auto& a : mail.attachments)
      if (ticket_classifier::attachment_name_suggests_hotel_invoice(a.filename)) {
        effective = EmailType::HotelInvoice;
        fallback = true;
        break;
      }
  const auto record = s.uid_record_map.find(entry.uid);
  const bool recorded = record != s.uid_record_map.end();
  bool gave_ticket_file = false;  // a file for the extraction stage
  // A skip run fetches a mail again only for its missing parts: a file it
  // saved before whose ticket was read is not read again (a file with bytes
  // in it is never replaced, so the ticket's file is that file).
  const bool skip_run = run.options->skip_archived.value_or(false);
  // The mail is to be fetched again: a part of it is missing.
  auto incomplete = [&] {
    if (recorded) s.incomplete_mails.insert(record->second);
  };
  // The mail's files this run took up before, not yet its tickets: a later
  // file of the mail is judged against them as against its stored tickets
  // (by path, bytes or content, never by a name alone), so that the first
  // run keeps one ticket per document as every later run does.
  std::vector<archive_record_service::MailTicketFile> queued_here;
  // A file of the mail before it becomes a ticket: one of the mail's tickets,
  // live or deleted, may stand for it already (its path, name, bytes or
  // invoice). Answers the file that stands for it (its own path when queued,
  // else the ticket's file), or none when that cannot be told: a ticket's
  // file that could not be read may hold the same invoice, so the file waits
  // for a later run rather than becoming a second ticket of it.
  // A download that repeats a ticket's file goes again (a page rendering
  // its invoice anew would leave a copy per run); a saved attachment stays,
  // as the mail's saved file.
  auto queue = [&](const fs::path& path, bool downloaded = false,
                   std::optional<ticket_classifier::TicketFileKind> told = std::nullopt) -> std::optional<std::string> {
    gave_ticket_file = true;
    const std::string text = lib::path_to_text(path);
    if (!recorded) return text;
    if (skip_run && archive_record_service::mail_ticket_read(record->second, text)) {
      logger::debug(fmt::format("[跳过已归档] 票据已识别，不再重新提取: {}", text));
      return text;
    }
    using archive_record_service::FileTicket;
    using archive_record_service::TicketFound;
    const std::string_view kind = ticket_kind_of_file(path, effective, told);
    auto judged = archive_record_service::ticket_of_new_mail_file(record->second, path, kind, queued_here);
    if (!judged) {
      // The save's own check still keeps a deleted ticket deleted.
      logger::error(fmt::format("[票据明细] {}", judged.error()));
    } else if (judged->verdict == FileTicket::Undecided) {
      incomplete();
      line(fmt::format("  ⚠ 票据文件无法读取，无法核对新文件是否为本邮件已有的发票，本次不归档，下次归档时再核对: {}（{}）",
                       text, judged->local_path),
           "warning");
      if (downloaded) drop_copy_of_ticket_file(run.files_written, path, "");
      return std::nullopt;
    } else if (judged->verdict != FileTicket::New) {
      const bool deleted = judged->verdict == FileTicket::Deleted;
      const bool copy = judged->found == TicketFound::Bytes || judged->found == TicketFound::Invoice;
      if (deleted) {
        // What the user deleted stays deleted, whichever run fetches the mail.
        logger::info(fmt::format("[票据明细] 票据已被删除，不再恢复: {}", text));
      } else if (copy) {
        logger::info(fmt::format("[票据明细] 文件与本邮件的票据 {} 是同一张发票，不再新增: {}", judged->local_path, text));
      }
      if (copy && downloaded) drop_copy_of_ticket_file(run.files_written, path, judged->local_path);
      if (deleted || copy) return copy ? judged->local_path : text;
    }
    s.pending_files[path] = PendingTicketFile{record->second, effective, std::nullopt, told};
    archive_record_service::MailTicketFile here;
    here.ticket_name = path.filename().string();
    here.ticket_type = std::string(kind);
    here.local_path = text;
    here.known_by_name = false;
    queued_here.push_back(std::move(here));
    return text;
  };
  auto write_failed = [&](const std::string& cause) {
    incomplete();
    note_write_failure(s, cause);
  };
  if (recorded) s.fetched_mails.push_back(record->second);
  // A file already at one of the mail's names is taken as saved when it
  // holds the same bytes and no other mail's ticket keeps it (a ticket of
  // this server's mail is the mail's own); it is replaced only when empty
  // and kept by no ticket.
  const attachment_downloader::FileKeeperOf same_mail = [&](const fs::path& p) {
    return archive_record_service::ticket_file_keeper(lib::path_to_text(p), s.server_id, entry.uid);
  };
  std::uint32_t saved = 0;
  bool obtained = false;
  std::uint64_t file_index = mail.attachments.size();

  if (!mail.attachments.empty()) {
    line(fmt::format("  发现 {} 个传统附件", mail.attachments.size()), "info");
    std::vector<attachment_downloader::AttachmentToSave> requests;
    for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
      auto& a = mail.attachments[i];
      attachment_downloader::AttachmentToSave r;
      r.filename = a.filename;
      r.content_type = a.content_type;
      r.data = std::move(a.data);
      r.size = a.size;
      r.mail_date = entry.date;
      r.index = i;
      r.email_type = effective;
      requests.push_back(std::move(r));
    }
    auto results = attachment_downloader::save_attachment_and_extract(requests, run.attachments_dir, entry.uid,
                                                                      run.files_written, same_mail);
    for (const auto& r : results) {
      if (r.write_failed) write_failed(r.error_message.value_or("写入文件失败"));
      if (!r.success) {
        if (r.error_message) line(fmt::format("  ✗ 附件下载失败: {} - {}", r.attachment_name, *r.error_message), "error");
        continue;
      }
      ++s.downloaded_count;
      ++saved;
      obtained = true;
      const std::string left = r.left_out.empty() ? "" : "，未保留: " + left_out_text(r.left_out);
      // Only an unpacked archive can keep no file: that is no success to show.
      if (r.extracted_files.empty())
        line(fmt::format("  ⚠ 附件解压后没有保留任何文件: {}{}", r.attachment_name, left), "warning");
      else
        line(fmt::format("  ✓ 附件下载成功: {} ({} 个文件){}", r.attachment_name, r.extracted_files.size(), left),
             "success");
      for (const auto& f : r.extracted_files)
        if (lower_extension(f) == "pdf") queue(f);
    }
    s.download_results.insert(s.download_results.end(), std::make_move_iterator(results.begin()),
                              std::make_move_iterator(results.end()));
  }
  if (saved >= 1 && recorded)
    if (auto r = update_downloaded_count(record->second, saved); !r) write_failed(r.error());
  if (fallback && recorded)
    if (auto r = apply_hotel_fallback(entry.uid, record->second); !r) write_failed(r.error());

  // Links whose download may succeed later, decided once every file of the
  // mail is known, with when a skip run may try each again.
  std::vector<std::pair<link_downloader::DownloadLink, std::int64_t>> retry_links;
  std::size_t invoice_links = 0;  // links that may give an invoice, tried or not

  if (mail.message.body_content) {
    auto links = link_downloader::extract_download_links(*mail.message.body_content);
    if (!links.empty()) {
      line(fmt::format("  发现 {} 个下载链接", links.size()), "info");
      // What each link gave before: a link that gave its file or failed for
      // good is not requested again; one whose failure may pass is tried
      // again within its bounds.
      std::vector<archive_record_service::KeptLink> kept;
      if (recorded) {
        if (auto k = archive_record_service::kept_links_of_email(record->second))
          kept = std::move(*k);
        else
          logger::error(fmt::format("[链接下载] 读取链接下载结果失败: {}", k.error()));
      }
      const auto kept_of = [&](const std::string& url) -> const archive_record_service::KeptLink* {
        for (const auto& k : kept)
          if (k.url == url) return &k;
        return nullptr;
      };
      // The mail's tickets' files that links gave (numbered past its
      // attachments), live or deleted; read once.
      std::optional<std::vector<std::string>> link_files;
      const auto files_links_gave = [&]() -> const std::vector<std::string>& {
        if (!link_files) {
          link_files.emplace();
          if (!recorded) return *link_files;
          if (auto paths = archive_record_service::ticket_paths_of_email(record->second)) {
            for (const auto& path : *paths)
              if (auto n = attachment_downloader::mail_file_sequence(fs::path(path).filename().string(), entry.uid);
                  n && *n >= mail.attachments.size())
                link_files->push_back(path);
          } else {
            logger::error(fmt::format("[链接下载] 读取票据文件失败: {}", paths.error()));
          }
        }
        return *link_files;
      };
      // A mail stored before outcomes were kept, complete then: its one link
      // counts as done when one ticket of the mail, live or deleted, holds a
      // file a link gave; that file is its outcome. Where several links or
      // files leave it open which link gave which, each link is asked once
      // and its file judged against the mail's tickets like any other.
      const auto gave_before = [&]() -> std::optional<std::string> {
        const auto asked = std::count_if(links.begin(), links.end(), [](const link_downloader::DownloadLink& l) {
          return l.kind != link_downloader::LinkKind::Ignore;
        });
        if (asked == 1 && files_links_gave().size() == 1) return files_links_gave().front();
        return std::nullopt;
      };
      // A link's new file takes a number no ticket file of the mail holds: a
      // ticket whose file is gone keeps its name, so another link's invoice
      // never lands under it (and in its row).
      for (const auto& path : files_links_gave())
        if (auto n = attachment_downloader::mail_file_sequence(fs::path(path).filename().string(), entry.uid))
          file_index = std::max(file_index, *n + 1);
      const bool stored_before = kept_of("") && kept_of("")->outcome == archive_record_service::LinkOutcome::Before;
      auto keep = [&](const archive_record_service::KeptLink& k) {
        if (!recorded) return;
        if (auto r = archive_record_service::keep_link_outcome(record->second, k); !r) {
          logger::error(fmt::format("[链接下载] {}", r.error()));
          write_failed(r.error());
        }
      };
      // A link's file, downloaded: its outcome names the file that stands for
      // it (its own, or the mail's ticket's file of the same invoice); one
      // that cannot be told from a ticket's unreadable file is a try that
      // may pass. `saved` always names a file.
      auto keep_download = [&](const std::string& url, const fs::path& file, bool ticket, const auto& may_pass,
                               std::optional<ticket_classifier::TicketFileKind> told = std::nullopt) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) {
          may_pass("链接下载的文件未能保存");
          return;
        }
        std::optional<std::string> stands = lib::path_to_text(file);
        if (ticket) stands = queue(file, true, told);
        if (stands)
          keep(archive_record_service::saved_link(url, *stands));
        else
          may_pass("已有票据的文件无法读取，无法核对链接的发票");
      };
      // An archive a link gave: unpacked under the link's number as an
      // attachment of the mail would be, the archive itself dropped (its
      // documents are the mail's files); its outcome names the first
      // document, or the archive where none could be unpacked.
      auto keep_unpacked_download = [&](const std::string& url, const fs::path& archive, std::uint64_t index,
                                        const auto& may_pass) {
        auto bytes = lib::read_whole_file(lib::path_to_text(archive));
        if (!bytes) {
          may_pass("链接下载的文件未能读取");
          return;
        }
        attachment_downloader::AttachmentToSave request;
        request.filename = archive.filename().string();
        request.size = bytes->size();
        request.data = std::move(*bytes);
        request.mail_date = entry.date;
        request.index = index;
        request.email_type = effective;
        auto unpacked = attachment_downloader::save_attachment_and_extract({request}, run.attachments_dir, entry.uid,
                                                                           run.files_written, same_mail);
        const auto& u = unpacked.front();
        if (u.write_failed) write_failed(u.error_message.value_or("写入文件失败"));
        if (!u.success) {
          line(fmt::format("    ✗ 链接下载的压缩包无法解压: {} - {}", archive.filename().string(),
                           u.error_message.value_or("未知错误")),
               "error");
          // What could not be unpacked is kept once, under the mail's name.
          std::error_code ec;
          if (!u.original_path.empty() && u.original_path != archive && fs::is_regular_file(u.original_path, ec)) {
            drop_copy_of_ticket_file(run.files_written, archive, "");
            keep_download(url, u.original_path, false, may_pass);
          } else {
            keep_download(url, archive, false, may_pass);
          }
          return;
        }
        drop_copy_of_ticket_file(run.files_written, archive, "");
        std::optional<std::string> stands;
        bool undecided = false;
        for (const auto& f : u.extracted_files) {
          if (lower_extension(f) != "pdf") continue;
          auto one = queue(f, true);
          if (!one) undecided = true;
          else if (!stands) stands = *one;
        }
        if (undecided)
          may_pass("已有票据的文件无法读取，无法核对链接的发票");
        else if (stands)
          keep(archive_record_service::saved_link(url, *stands));
        else if (!u.extracted_files.empty())
          keep(archive_record_service::saved_link(url, lib::path_to_text(u.extracted_files.front())));
        else
          keep(archive_record_service::final_link(url, "压缩包中没有可归档的文件"));
      };
      auto downloader = smart_downloader::create_smart_downloader(run.attachments_dir, run.app);
      // Without a smart downloader, direct file links still come down plainly.
      std::optional<link_downloader::PlainLinkDownloader> plain;
      if (!downloader)
        if (auto p = link_downloader::PlainLinkDownloader::create(run.attachments_dir)) plain = std::move(*p);
      for (const auto& link : links) {
        if (link.kind == link_downloader::LinkKind::Ignore) {
          logger::debug(fmt::format("跳过非发票链接: {}", link.url));
          continue;
        }
        ++invoice_links;
        const bool show = show_link_lines(link.url);
        const auto* before = kept_of(link.url);
        const std::int64_t now = clock_millis();
        if (before) {
          using archive_record_service::LinkOutcome;
          if (before->outcome == LinkOutcome::Saved) {
            logger::debug(fmt::format("[链接下载] 链接已下载过，不再请求: {}", link.url));
            obtained = true;
            std::error_code ec;
            if (!before->local_path || lower_extension(*before->local_path) == "pdf") gave_ticket_file = true;
            if (before->local_path && lower_extension(*before->local_path) == "pdf" &&
                fs::is_regular_file(*before->local_path, ec)) {
              // A link's own file is typed as a download, by its text (an
              // earlier run may have named a folio by its mail's kind); a
              // ticket's file it stood for keeps its own typing.
              const fs::path kept_file(*before->local_path);
              const auto n = attachment_downloader::mail_file_sequence(kept_file.filename().string(), entry.uid);
              queue(kept_file, false,
                    n && *n >= mail.attachments.size() ? smart_downloader::download_ticket_kind("", kept_file, effective)
                                                       : std::nullopt);
            }
            continue;
          }
          if (before->outcome == LinkOutcome::Final) {
            logger::debug(fmt::format("[链接下载] 链接此前已确认没有可下载的发票，不再请求: {}", link.url));
            continue;
          }
          if (before->outcome == LinkOutcome::GivenUp && skip_run) continue;
          if (before->outcome == LinkOutcome::Retry && skip_run && now < next_skip_run_try(*before)) {
            if (show) line(fmt::format("    链接暂未到重试时间，之后的归档再下载: {}", link.url), "info");
            retry_links.emplace_back(link, next_skip_run_try(*before));
            continue;
          }
        } else if (stored_before && recorded && gave_before()) {
          keep(archive_record_service::saved_link(link.url, *gave_before()));
          gave_ticket_file = true;
          obtained = true;
          continue;
        }
        // A failure that may pass: counted, and bounded.
        auto may_pass = [&](const std::string& failure) {
          const auto k = after_failing_try(before, link.url, failure, now);
          keep(k);
          if (k.outcome == archive_record_service::LinkOutcome::GivenUp) {
            if (!before || before->outcome != archive_record_service::LinkOutcome::GivenUp)
              line(fmt::format("    ⚠ 链接多次重试仍无法下载，跳过已归档邮件的归档不再尝试，完整归档时会再次尝试: {}",
                               link.url),
                   "warning");
            return;
          }
          retry_links.emplace_back(link, next_skip_run_try(k));
        };
        const auto host = link_host(link.url);
        if (host)
          if (auto dead = run.unreachable_hosts.find(*host); dead != run.unreachable_hosts.end()) {
            if (show) line(fmt::format("    ✗ 链接的服务器本次归档无法连接，不再等待: {} - {}", link.url, dead->second), "error");
            may_pass(dead->second);
            continue;
          }
        if (show) line(fmt::format("    智能解析链接: {} [{}]", link.text, link.url), "info");
        logger::debug(fmt::format("处理链接: {} [{}] (显示日志: {})", link.text, link.url, show));
        if (!downloader) {
          if (!plain || link.kind != link_downloader::LinkKind::DirectFile) continue;
          auto r = plain->download(link.url);
          if (!r) {
            if (show) line(fmt::format("    ✗ 链接下载失败: {}", r.error()), "error");
            may_pass(r.error());
            continue;
          }
          ++s.downloaded_count;
          obtained = true;
          const fs::path placed = place_plain_download(run.attachments_dir, *r, entry.date, entry.uid, effective,
                                                     file_index, run.files_written, same_mail);
          ++file_index;
          line(fmt::format("    ✓ 链接下载成功: {} ({} bytes)", placed.filename().string(), r->file_size), "success");
          keep_download(link.url, placed, lower_extension(placed) == "pdf", may_pass);
          continue;
        }
        smart_downloader::MailMetadata meta{entry.date,         entry.uid, file_index, effective, &run.files_written,
                                            same_mail,          &run.cloud_login_missing};
        auto r = bounded_smart_download(*downloader, link.url, meta);
        if (r.success) {
          ++s.downloaded_count;
          ++file_index;
          obtained = true;
          line(fmt::format("    ✓ 智能下载成功: {} ({} bytes, 策略: {})", r.file_name, r.file_size,
                           smart_downloader::strategy_name(r.strategy)),
               "success");
          // What the smart downloader keeps is the invoice, whatever its form;
          // an archive is unpacked and its documents judged as an attached
          // archive's are.
          if (attachment_downloader::is_archive_name(r.file_path.filename().string()))
            keep_unpacked_download(link.url, r.file_path, file_index - 1, may_pass);
          else
            keep_download(link.url, r.file_path, true, may_pass, r.kind);
        } else if (!r.skipped) {
          const std::string failure = r.error_message.value_or("未知错误");
          if (show) line(fmt::format("    ✗ 智能下载失败: {}", failure), "error");
          switch (r.cause) {
            case smart_downloader::FailureCause::LocalWrite:
              write_failed(r.error_message.value_or("保存文件失败"));
              line(fmt::format("    ⚠ 链接的发票未能保存，下次归档时将重新下载: {}", link.url), "warning");
              break;
            case smart_downloader::FailureCause::NeedsLogin:
              // Not the link's failure: no try is counted, the mail comes back.
              incomplete();
              if (!run.cloud_login_told) {
                run.cloud_login_told = true;
                line("  ⚠ 云端账户未登录或登录已过期：需要登录云端账户后才能下载链接中的发票，登录后再次归档即可下载",
                     "warning");
              }
              line(fmt::format("    ⚠ 链接需要登录云端账户后才能下载，下次归档时将重新下载此邮件: {}", link.url), "warning");
              break;
            case smart_downloader::FailureCause::MayPass:
              if (host && smart_downloader::noted_host_unreachable()) run.unreachable_hosts.emplace(*host, failure);
              may_pass(failure);
              break;
            case smart_downloader::FailureCause::Final:
              if (show) line(fmt::format("    链接没有可下载的发票，不再重试: {}", link.url), "info");
              keep(archive_record_service::final_link(link.url, failure));
              break;
          }
        }
      }
    }
  }
  // An XML or OFD form of an invoice whose PDF the mail already gave keeps
  // nothing missing; any other link that may come back keeps the mail to be
  // fetched again once it is due, and the user is told which.
  for (const auto& [link, due] : retry_links) {
    if (gave_ticket_file && names_other_invoice_form(link)) {
      line(fmt::format("    链接下载失败，该发票已由本邮件的其他附件或链接取得，不再重试: {}", link.url), "info");
      continue;
    }
    if (recorded) {
      auto [at, added] = s.links_waiting.emplace(record->second, due);
      if (!added) at->second = std::min(at->second, due);
    }
    line(fmt::format("    ⚠ 链接暂时无法下载，下次归档时将重新下载此邮件: {}", link.url), "warning");
  }
  if (!obtained) {
    // What became of the mail's parts: attachments or links that gave no file
    // are not a mail without them.
    const bool comes_back = recorded && (s.incomplete_mails.contains(record->second) ||
                                         s.links_waiting.contains(record->second));
    const char* parts = mail.attachments.empty() ? "下载链接" : invoice_links == 0 ? "附件" : "附件和下载链接";
    if (mail.attachments.empty() && invoice_links == 0)
      line("  ⚠ 邮件没有附件或下载链接", "warning");
    else if (comes_back)
      line(fmt::format("  ⚠ 邮件的{}本次未取得票据文件，下次归档时将重新下载此邮件", parts), "warning");
    else
      line(fmt::format("  ⚠ 邮件的{}未取得票据文件", parts), "warning");
  }
}

}  // namespace kvr::archive_pipeline
