// The records of the mail scans and their JSON forms: the scan options, one
// account's result and one classified mail; plus the scan's time range.
#pragma once

#include "email/email_type.h"
#include "ticket_classifier/mail_classifier.h"
#include "email/mail_dates.h"
#include "util/json_reader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lib {

struct ScanOptions {
  std::string time_range;
  std::optional<std::string> custom_start_date;
  std::optional<std::string> custom_end_date;
};

constexpr auto json_record(std::type_identity<ScanOptions>) {
  using namespace kvr::util::json;
  return record<ScanOptions>("ScanOptions", field("timeRange", &ScanOptions::time_range),
                             field("customStartDate", &ScanOptions::custom_start_date),
                             field("customEndDate", &ScanOptions::custom_end_date));
}

struct ClassifiedEmail {
  std::string email_id;
  std::string subject;
  std::string sender;
  email::EmailType email_type = email::EmailType::OtherTicket;
  float confidence = 0;
  std::vector<std::string> matched_keywords;
  bool has_attachment = false;
  bool attachment_downloaded = false;
  std::vector<std::string> downloaded_files;
};

ClassifiedEmail classified_email(const ticket_classifier::EmailClassification& c, bool has_attachment);

struct ServerScanResult {
  std::string server_id;
  std::string server_name;
  bool success = false;
  std::uint32_t total_email_count = 0;
  std::uint32_t ticket_email_count = 0;
  std::uint32_t non_ticket_email_count = 0;
  std::optional<std::string> error_message;
  std::vector<ClassifiedEmail> classified_emails;
};

nlohmann::ordered_json to_json(const ClassifiedEmail& e);
// Puts "classified_emails" and its array into `object` (shared by the scan
// and the archive task's results, so both write the same layout).
void write_classified_emails(nlohmann::ordered_json& object, const std::vector<ClassifiedEmail>& emails);
// The keys every per-server result begins with: server_id, server_name,
// success and the three mail counts.
nlohmann::ordered_json server_result_head(const std::string& id, const std::string& name, bool success,
                                          std::uint32_t total, std::uint32_t tickets, std::uint32_t non_tickets);
nlohmann::ordered_json to_json(const ServerScanResult& r);
nlohmann::ordered_json to_json(const std::vector<ServerScanResult>& list);

// A 32-bit float as the shortest decimal that reads back as the same value.
nlohmann::ordered_json float32_json(float f);

// The range of a scan: start and end as instants, and the label of the
// opening event. Errors: "解析开始日期失败: ", "解析结束日期失败: " + the
// parser's text, "无法转换时区".
struct ScanRange {
  email::TimePoint start;
  email::TimePoint end;
  std::string label;
};
std::expected<ScanRange, std::string> scan_time_range(const ScanOptions& options, email::TimePoint now);

std::string start_date_parse_error(std::string_view cause);
std::string end_date_parse_error(std::string_view cause);
std::string timezone_conversion_error();

}  // namespace kvr::lib
