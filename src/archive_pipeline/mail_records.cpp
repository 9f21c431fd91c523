// The mails of one server: left out when archived before, classified,
// recorded as archive mails, reported, and (ticket mails) fetched whole with
// their files collected for the extraction stage.
#include "archive_pipeline/extraction_stage.h"
#include "archive_pipeline/pipeline_timing.h"
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_emails.h"
#include "email/imap_search.h"
#include "email/mail_identity.h"
#include "logger/logger.h"
#include "ticket_classifier/file_kind.h"
#include "ticket_classifier/mail_classifier.h"
#include "util/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace kvr::archive_pipeline {
namespace {

using namespace std::chrono_literals;

// Maps mail i onto the 40 to 70 band of the progress bar. With 4 mails the step is 7.5, so mail 1
// gives 47.5, cut to 47, and mail 4 gives 70. The cap keeps float rounding, or an i beyond the
// expected total, from passing 70.
std::uint32_t classify_progress(std::uint32_t i, float step) {
  float p = 40.0f + static_cast<float>(i) * step;
  return std::min<std::uint32_t>(70, static_cast<std::uint32_t>(p));
}

void report_classified(const ArchiveRunContext& run, const ServerWorkState& s, std::uint32_t i, std::uint32_t n,
                       float step, const std::string& subject, EmailType type) {
  bool ticket = email::is_ticket(type);
  server_log(run, s,
             fmt::format("[{}/{}] {} {} - {}", i, n, ticket ? "🎫" : "⏭️", shorten_subject(subject, 30),
                         email::email_type_chinese(type)),
             ticket ? "success" : "info", i, classify_progress(i, step));
}

// Upserts the archive row of one mail and hands back its record id. An empty result means there is
// no detail row to hang it on or the write failed; the callers then leave the mail out of
// uid_record_map but still classify it. A failed write is also noted on the server state, so it is
// not lost with the empty result.
std::optional<std::string> record_mail(ServerWorkState& s, const std::string& uid, const std::string& subject,
                                       std::optional<std::string> sender_name, const std::string& sender_address,
                                       const std::string& received, EmailType type, bool has_attachments) {
  if (!s.detail_id) return std::nullopt;
  // Stays empty for a non-ticket mail, so the record itself tells tickets from the rest.
  std::optional<std::string> ticket_type;
  if (email::is_ticket(type)) ticket_type = std::string(email::email_type_chinese(type));
  auto r = archive_record_service::upsert_archive_email(*s.detail_id, s.server_id, uid, subject,
                                                        std::move(sender_name), sender_address, received, ticket_type,
                                                        has_attachments ? 1 : 0);
  if (!r) {
    logger::error(fmt::format("[邮件明细] 创建邮件明细记录失败: {}", r.error()));
    note_write_failure(s, r.error());
    return std::nullopt;
  }
  return r->email_record_id;
}

// How a listed mail is fetched: by its lasting id; a text of no known form
// as sequence number 0, which names no mail.
email::MailRef mail_ref(std::string_view uid) {
  auto ref = email::read_mail_ref(uid);
  return ref ? *ref : email::MailRef{std::uint32_t{0}};
}

// Recounts from s.classified instead of adding up, so a repeated call does not double the numbers.
// The total must be at least the number of tickets in that list, because the non-ticket count is
// the difference.
void count_tickets(ServerWorkState& s, std::uint32_t total) {
  s.ticket_count = 0;
  for (const auto& c : s.classified) s.ticket_count += email::is_ticket(c.email_type) ? 1 : 0;
  s.non_ticket_count = total - s.ticket_count;
}

// The predefined mail's `ticketType` (lower-cased) to its category.
EmailType predefined_type(std::string_view ticket_type) {
  static constexpr std::pair<std::string_view, EmailType> kTypes[] = {
      {"hotelinvoice", EmailType::HotelInvoice},
      {"hotel_invoice", EmailType::HotelInvoice},
      {"hotelfolio", EmailType::HotelFolio},
      {"hotel_folio", EmailType::HotelFolio},
      {"train", EmailType::TrainTicket},
      {"trainticket", EmailType::TrainTicket},
      {"train_ticket", EmailType::TrainTicket},
      {"flight", EmailType::FlightTicket},
      {"airplane", EmailType::FlightTicket},
      {"flightticket", EmailType::FlightTicket},
      {"flight_ticket", EmailType::FlightTicket},
      {"flightitinerary", EmailType::FlightTicket},
      {"flight_itinerary", EmailType::FlightTicket},
      {"飞机行程单", EmailType::FlightTicket},
      {"itinerary", EmailType::Itinerary},
      {"行程单", EmailType::Itinerary},
      {"dining", EmailType::DiningInvoice},
      {"dininginvoice", EmailType::DiningInvoice},
      {"dining_invoice", EmailType::DiningInvoice},
      {"餐饮", EmailType::DiningInvoice},
      {"ride", EmailType::RideHailing},
      {"ridehailing", EmailType::RideHailing},
      {"ride_hailing", EmailType::RideHailing},
      {"ridehailinginvoice", EmailType::RideHailing},
      {"ride_hailing_invoice", EmailType::RideHailing},
      {"ridehailingitinerary", EmailType::RideHailing},
      {"ride_hailing_itinerary", EmailType::RideHailing},
      {"网约车", EmailType::RideHailing},
      {"网约车发票", EmailType::RideHailing},
      {"网约车行程单", EmailType::RideHailing},
      {"other", EmailType::OtherTicket},
      {"otherticket", EmailType::OtherTicket},
      {"other_ticket", EmailType::OtherTicket},
      {"taxireceipt", EmailType::OtherTicket},
      {"taxi_receipt", EmailType::OtherTicket},
      {"tollinvoice", EmailType::OtherTicket},
      {"toll_invoice", EmailType::OtherTicket},
      {"出租车票", EmailType::OtherTicket},
      {"路桥费发票", EmailType::OtherTicket},
  };
  std::string lower = util::text::to_lower(ticket_type);
  if (lower.empty()) return EmailType::NonTicket;
  for (const auto& [name, type] : kTypes)
    if (name == lower) return type;
  return EmailType::NonTicket;
}

}  // namespace

// Keeps the first cause; later ones are dropped, so the reported error is the one that came first
// rather than a follow-up of it.
void note_write_failure(ServerWorkState& s, std::string cause) {
  if (!s.write_error) s.write_error = std::move(cause);
}

// Groups failed mails by error text while counting each one. Two mails failing with the same text
// and a third with another give mails_not_fetched 3 and two entries, with counts 2 and 1. Texts
// must match exactly to share an entry.
void note_fetch_failure(ServerWorkState& s, const std::string& cause) {
  ++s.mails_not_fetched;
  for (auto& [text, mails] : s.fetch_failures)
    if (text == cause) {
      ++mails;
      return;
    }
  s.fetch_failures.emplace_back(cause, 1);
}

// Marks each fetched mail in one of three ways: complete, incomplete with no due time, or
// incomplete with the due time of its waiting links. Anything that adds to incomplete_mails has to
// run before this, since the marks are written in one batch from the sets as they stand now.
void record_mail_completeness(ServerWorkState& s) {
  std::vector<archive_record_service::MailCompleteness> marks;
  for (const auto& id : s.fetched_mails) {
    const bool missing = s.incomplete_mails.contains(id);
    const auto waiting = s.links_waiting.find(id);
    std::optional<std::int64_t> due;
    // A missing file outweighs a waiting link: a mail in both sets is marked incomplete without a
    // due time.
    if (!missing && waiting != s.links_waiting.end()) due = waiting->second;
    marks.push_back({id, !missing && waiting == s.links_waiting.end(), due});
  }
  if (auto r = archive_record_service::mark_archive_emails_completeness(marks); !r) {
    logger::error(fmt::format("[邮件明细] {}", r.error()));
    note_write_failure(s, r.error());
  }
}

// Works in two passes over one server: the first classifies and records the listed headers and
// picks the ticket mails, the second fetches those whole, collects their files and sends them
// through the extraction stage. It appends to s.classified, s.ticket_mails and s.uid_record_map
// without clearing them, so they must come in as they should start. Progress runs from 40 to 70 in
// the first pass and from 70 to 90 in the second.
void process_server_mails(ArchiveRunContext& run, const lib::EmailServer& server, ServerWorkState& s) {
  const std::uint32_t p = s.position;
  const std::uint32_t n = s.count;
  const bool download = run.options->download_attachments;
  const bool skip = run.options->skip_archived.value_or(false);
  // The zero case avoids a division by zero when the server listed no mail.
  const float step = s.total_found == 0 ? 0.0f : 30.0f / static_cast<float>(s.total_found);
  std::uint32_t i = 0;
  for (const auto& header : s.headers) {
    // Counted before the skips below, so the number shown stays the mail's place in the listing
    // even when earlier mails were left out.
    ++i;
    // Such a mail is neither recorded nor classified nor fetched in this run, because writing it
    // could touch the wrong record.
    if (s.undecided_uids.contains(header.id)) {
      logger::debug(fmt::format("[邮件标识] 跳过无法确定对应记录的邮件: {}", header.id));
      continue;
    }
    if (skip && !s.archived_uids.empty() && s.archived_uids.contains(header.id)) {
      logger::debug(fmt::format("[跳过已归档] 跳过邮件: {}", header.id));
      continue;
    }
    auto c = ticket_classifier::classify_email_by_rules(run.tables, header.id, header.subject, header.sender);
    // The record id is kept under the mail's uid; the fetch pass looks it up there to store the
    // content digest.
    if (auto id = record_mail(s, header.id, header.subject, std::nullopt, header.sender, header.date, c.email_type,
                              header.has_attachment))
      s.uid_record_map[header.id] = *id;
    // With downloads turned off the list stays empty, though the mail is still recorded and
    // classified as a ticket.
    if (email::is_ticket(c.email_type) && download)
      s.ticket_mails.push_back({header.id, header.subject, header.date, c.email_type});
    s.classified.push_back(lib::classified_email(c, header.has_attachment));
    report_classified(run, s, i, s.total_found, step, header.subject, c.email_type);
    pace(30ms);
  }
  count_tickets(s, s.total_found);
  server_log(run, s,
             fmt::format("[服务器 {}/{}] 分类完成，票据类 {} 封，非票据 {} 封", p, n, s.ticket_count, s.non_ticket_count),
             "success", s.total_found, 70);
  // Reset before the early returns below, so a run without downloads or without ticket mails
  // reports zeros instead of leftovers.
  s.download_results.clear();
  s.downloaded_count = 0;
  s.attachments_found = 0;
  s.pending_files.clear();
  if (!download) return;
  const auto m = static_cast<std::uint32_t>(s.ticket_mails.size());
  // Returning here also keeps m from being zero in the step division further down.
  if (m == 0) {
    server_log(run, s, fmt::format("[服务器 {}/{}] 没有需要下载附件的票据邮件", p, n), "info", std::nullopt, 90);
    return;
  }
  server_log(run, s, fmt::format("[服务器 {}/{}] 开始下载 {} 个票据邮件的附件...", p, n, m), "info", std::nullopt,
             70);
  // Spreads the mails over the 70 to 90 band. With 8 mails the step is 2.5, so mail 3 gives 77.5,
  // shown as 77.
  const float step2 = 20.0f / static_cast<float>(m);
  std::uint32_t j = 0;
  // One login for the server's mails instead of one per mail; every listed
  // mail is fetched, so each next one may be asked for ahead.
  std::vector<email::MailRef> planned;
  // Built with the same mail_ref and in the same order as the fetch calls in the loop, so the plan
  // handed to the session matches what is then asked of it.
  for (const auto& entry : s.ticket_mails) planned.push_back(mail_ref(entry.uid));
  email::FullFetchSession fetches(server, std::move(planned));
  s.mails_to_fetch = m;
  for (const auto& entry : s.ticket_mails) {
    ++j;
    float raw = 70.0f + static_cast<float>(j) * step2;
    const auto progress = std::min<std::uint32_t>(90, static_cast<std::uint32_t>(raw));
    // Another login with the refused password would count against the
    // account at the provider, and a server that stopped answering would
    // cost a time-out per mail; the mails left wait for the next run.
    if (!s.refused_login) s.refused_login = fetches.refused_login();
    if (!s.refused_login && !s.stopped_answering)
      s.stopped_answering = fetches.stopped_answering() ? fetches.stopped_answering() : fetches.given_up();
    if (s.refused_login || s.stopped_answering) {
      // The current mail counts as not tried as well, hence the + 1: stopping at mail 4 of 10
      // leaves 10 - 4 + 1 = 7. These mails enter mails_not_fetched but get no entry in
      // fetch_failures, which holds the errors of mails that were tried.
      s.mails_not_tried = m - j + 1;
      s.mails_not_fetched += s.mails_not_tried;
      server_log(run, s,
                 fmt::format("[服务器 {}/{}] {}，其余 {} 封票据邮件本次不再获取，下次归档时重新获取", p, n,
                             s.refused_login ? std::string("服务器拒绝登录") : *s.stopped_answering, s.mails_not_tried),
                 "warning", std::nullopt, progress);
      break;
    }
    server_log(run, s, fmt::format("📎 [{}/{}] 下载附件: {}", j, m, shorten_subject(entry.subject, 25)), "info", j,
               progress);
    auto mail = fetches.fetch(mail_ref(entry.uid));
    // One failed mail does not end the pass; the checks at the top of the loop decide whether the
    // next is still worth trying.
    if (!mail) {
      server_log(run, s, fmt::format("✗ 获取邮件内容失败: {}", mail.error()), "error", std::nullopt, progress);
      note_fetch_failure(s, mail.error());
      pace(50ms);
      continue;
    }
    s.attachments_found += static_cast<std::uint32_t>(mail->attachments.size());
    // Before the files take the attachments' bytes: what tells this mail from
    // its twins once its id changes.
    if (auto record = s.uid_record_map.find(entry.uid); record != s.uid_record_map.end())
      if (auto kept = archive_record_service::set_archive_email_content_digest(record->second,
                                                                               email::mail_content_digest(*mail));
          !kept)
        logger::error(fmt::format("[邮件明细] 保存邮件摘要失败: {}", kept.error()));
    collect_ticket_mail_files(run, s, entry, *mail, progress);
    pace(50ms);
  }
  fetches.close();
  server_log(run, s, fmt::format("[服务器 {}/{}] 附件下载完成，成功 {} 个", p, n, s.downloaded_count), "success",
             s.downloaded_count, 90);
  // The exchange hands the collected files over and leaves the map empty, so the same files cannot
  // be staged twice from this state.
  auto staged = process_server_ticket_files(run.app, s.server_name, std::exchange(s.pending_files, {}), p, n);
  run.new_ticket_ids.insert(run.new_ticket_ids.end(), staged.ticket_ids.begin(), staged.ticket_ids.end());
  // Mails whose files were not stored and mails whose files were not read both count as
  // incomplete. Both sets must be merged in before record_mail_completeness, or those mails would
  // be marked complete.
  s.incomplete_mails.insert(staged.unstored_mails.begin(), staged.unstored_mails.end());
  s.incomplete_mails.insert(staged.unread_mails.begin(), staged.unread_mails.end());
  if (staged.write_error) note_write_failure(s, *staged.write_error);
  record_mail_completeness(s);
}

// Does for predefined mails what the first pass of process_server_mails does for listed headers,
// but takes the type from the mail's ticket_type and corrects it by attachment names instead of
// applying the rules. The lists are cleared first, and total_found is set at the end for the
// caller to read.
void classify_predefined_mails(ArchiveRunContext& run, ServerWorkState& s) {
  const std::uint32_t p = s.position;
  const std::uint32_t n = s.count;
  // A static empty list gives the reference below something lasting to bind to when the options
  // carry no mails, without copying the list when they do.
  static const std::vector<lib::VirtualEmail> kNone;
  const auto& mails = run.options->predefined_emails ? *run.options->predefined_emails : kNone;
  const auto total = static_cast<std::uint32_t>(mails.size());
  server_log(run, s, fmt::format("[服务器 {}/{}] 发现 {} 封预定义邮件", p, n, total), "success", total, 20);
  server_log(run, s, fmt::format("[服务器 {}/{}] 开始进行邮件类型识别...", p, n), "info", std::nullopt, 40);
  const float step = total == 0 ? 0.0f : 30.0f / static_cast<float>(total);
  s.classified.clear();
  s.ticket_mails.clear();
  s.uid_record_map.clear();
  std::uint32_t i = 0;
  for (const auto& mail : mails) {
    ++i;
    EmailType type = predefined_type(mail.ticket_type);
    // The hotel check runs first and only for OtherTicket. An OtherTicket mail with both a hotel
    // and a flight file name therefore becomes HotelInvoice and no longer meets the flight
    // condition.
    if (type == EmailType::OtherTicket) {
      for (const auto& name : mail.attachment_names)
        if (ticket_classifier::attachment_name_suggests_hotel_invoice(name)) {
          type = EmailType::HotelInvoice;
          logger::info(fmt::format("[手工导入-附件兜底] 邮件 {} 从 OtherTicket 修正为 HotelInvoice（附件名关键词匹配）",
                                   mail.email_uid));
          break;
        }
    }
    // NonTicket is included here, so a mail whose ticket_type is empty or unknown can still become
    // a ticket through a flight itinerary file name. Both corrections must come before
    // record_mail, which stores the type, and before the ticket check that queues the mail.
    if (type == EmailType::OtherTicket || type == EmailType::NonTicket) {
      for (const auto& name : mail.attachment_names)
        if (ticket_classifier::classify_ticket_type_by_filename(name) == ticket_classifier::kFlightItineraryKind) {
          type = EmailType::FlightTicket;
          logger::info(fmt::format("[手工导入-附件兜底] 邮件 {} ticket_type={} 修正为 FlightTicket（附件名关键词匹配）",
                                   mail.email_uid, mail.ticket_type));
          break;
        }
    }
    const bool has_attachments = !mail.attachment_names.empty();
    if (auto id = record_mail(s, mail.email_uid, mail.subject, mail.sender_name, mail.sender_address,
                              mail.received_time, type, has_attachments))
      s.uid_record_map[mail.email_uid] = *id;
    if (email::is_ticket(type) && run.options->download_attachments)
      s.ticket_mails.push_back({mail.email_uid, mail.subject, mail.received_time, type});
    lib::ClassifiedEmail c;
    c.email_id = mail.email_uid;
    c.subject = mail.subject;
    c.sender = mail.sender_address;
    c.email_type = type;
    // The type was given rather than scored, so the confidence is fixed at full and the keyword
    // says where it came from.
    c.confidence = 1.0f;
    c.matched_keywords = {"predefined"};
    c.has_attachment = has_attachments;
    s.classified.push_back(std::move(c));
    report_classified(run, s, i, total, step, mail.subject, type);
    pace(30ms);
  }
  s.total_found = total;
  count_tickets(s, total);
}

}  // namespace kvr::archive_pipeline
