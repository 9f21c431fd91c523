/*
 * Turns scan options into a time range and scan records into JSON. A custom range goes through
 * read_day for the text and local_instant for the instant, while the named ranges are counted back
 * from the given time. The to_json overloads nest, from the list to the account to the mail. Since
 * ordered_json keeps insertion order, the order of the assignments is the key order of the output.
 */
#include "lib/mail_scan_records.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace kvr::lib {
namespace {

// The instant of a local date and time, when it names exactly one.
std::optional<email::TimePoint> local_instant(const email::WrittenDate& d, int h, int m, int s) {
  std::optional<std::time_t> found;
  // Tries the local time both as standard and as daylight time, since either reading may be the
  // valid one.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    ::localtime_r(&t, &back);
    // mktime normalises instead of refusing: 30 February becomes a day in March, and a time
    // skipped by a clock change is moved. Converting back and comparing each field rejects such
    // results.
    if (back.tm_year != d.year - 1900 || back.tm_mon != d.month - 1 || back.tm_mday != d.day || back.tm_hour != h ||
        back.tm_min != m || back.tm_sec != s)
      continue;
    // Both readings can survive with different instants when the clocks go back and a local time
    // occurs twice. If both give the same instant, it is accepted.
    if (found && *found != t) return std::nullopt;  // ambiguous
    found = t;
  }
  if (!found) return std::nullopt;
  return std::chrono::system_clock::from_time_t(*found);
}

// An empty text gets its own message. The caller adds the prefix that tells the start date from
// the end date.
std::expected<email::WrittenDate, std::string> read_day(const std::string& text) {
  if (text.empty()) return std::unexpected("premature end of input");
  if (auto d = email::match_date_format(text, "%Y-%m-%d")) return *d;
  return std::unexpected("input contains invalid characters");
}

}  // namespace

std::string start_date_parse_error(std::string_view cause) { return fmt::format("解析开始日期失败: {}", cause); }
std::string end_date_parse_error(std::string_view cause) { return fmt::format("解析结束日期失败: {}", cause); }
std::string timezone_conversion_error() { return "无法转换时区"; }

std::expected<ScanRange, std::string> scan_time_range(const ScanOptions& o, email::TimePoint now) {
  using std::chrono::seconds;
  // Seven days back is the starting value. "week" therefore changes only the label, an unknown
  // time_range keeps these values as they are, and "custom" replaces just the ends that were
  // given.
  ScanRange r{now - seconds(604'800), now, "自定义范围"};
  const std::string& t = o.time_range;
  if (t == "today") {
    // Counts back 24 hours rather than to midnight: at 15:00 the range starts at 15:00 the day
    // before, unless the clocks changed in between.
    r.start = now - seconds(86'400);
    r.label = "今天";
  } else if (t == "week") {
    r.label = "最近一周";
  } else if (t == "twoWeeks") {
    r.start = now - seconds(1'209'600);
    r.label = "最近二周";
  } else if (t == "month") {
    r.start = now - seconds(2'592'000);
    r.label = "最近一个月";
  } else if (t == "custom") {
    // An absent date keeps the default, but one that is present and empty is a parse error.
    if (o.custom_start_date) {
      auto d = read_day(*o.custom_start_date);
      if (!d) return std::unexpected(start_date_parse_error(d.error()));
      auto at = local_instant(*d, 0, 0, 0);
      if (!at) return std::unexpected(timezone_conversion_error());
      r.start = *at;
    }
    if (o.custom_end_date) {
      auto d = read_day(*o.custom_end_date);
      if (!d) return std::unexpected(end_date_parse_error(d.error()));
      auto at = local_instant(*d, 0, 0, 0);
      if (!at) return std::unexpected(timezone_conversion_error());
      // Moves from midnight to the day's last second, so the end date itself is included:
      // 2024-03-05 ends at 23:59:59 on a 24-hour day.
      r.end = *at + seconds(86'399);
    }
  }
  return r;
}

nlohmann::ordered_json float32_json(float f) {
  // Going through the shortest text avoids the digits a direct widening would show: 0.9f is
  // written as 0.9, not 0.8999999761581421.
  std::string text = fmt::format("{}", f);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return nlohmann::ordered_json(d);
}

// The attachment flag comes from the caller, not from the classification. The two download fields
// keep their defaults, false and an empty list.
ClassifiedEmail classified_email(const ticket_classifier::EmailClassification& c, bool has_attachment) {
  ClassifiedEmail e;
  e.email_id = c.email_id;
  e.subject = c.subject;
  e.sender = c.sender;
  e.email_type = c.email_type;
  e.confidence = c.confidence;
  e.matched_keywords = c.matched_keywords;
  e.has_attachment = has_attachment;
  return e;
}

nlohmann::ordered_json to_json(const ClassifiedEmail& e) {
  nlohmann::ordered_json o;
  o["email_id"] = e.email_id;
  o["subject"] = e.subject;
  o["sender"] = e.sender;
  o["email_type"] = email::email_type_code(e.email_type);
  o["email_type_chinese"] = email::email_type_chinese(e.email_type);
  o["is_ticket"] = email::is_ticket(e.email_type);
  o["confidence"] = float32_json(e.confidence);
  o["matched_keywords"] = e.matched_keywords;
  o["has_attachment"] = e.has_attachment;
  o["attachment_downloaded"] = e.attachment_downloaded;
  o["downloaded_files"] = e.downloaded_files;
  return o;
}

void write_classified_emails(nlohmann::ordered_json& object, const std::vector<ClassifiedEmail>& emails) {
  // Created as an array explicitly, because a default JSON value is null; without mails the output
  // is [] instead.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : emails) list.push_back(to_json(e));
  object["classified_emails"] = std::move(list);
}

nlohmann::ordered_json server_result_head(const std::string& id, const std::string& name, bool success,
                                          std::uint32_t total, std::uint32_t tickets, std::uint32_t non_tickets) {
  nlohmann::ordered_json o;
  o["server_id"] = id;
  o["server_name"] = name;
  o["success"] = success;
  o["total_email_count"] = total;
  o["ticket_email_count"] = tickets;
  o["non_ticket_email_count"] = non_tickets;
  return o;
}

nlohmann::ordered_json to_json(const ServerScanResult& r) {
  nlohmann::ordered_json o = server_result_head(r.server_id, r.server_name, r.success, r.total_email_count,
                                                r.ticket_email_count, r.non_ticket_email_count);
  // The key is written in either case, with null when there was no error, so readers can rely on
  // its presence.
  o["error_message"] = r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json(nullptr);
  write_classified_emails(o, r.classified_emails);
  return o;
}

nlohmann::ordered_json to_json(const std::vector<ServerScanResult>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : list) a.push_back(to_json(r));
  return a;
}

}  // namespace kvr::lib
