// The archive task's records: its options, a mail supplied by the caller and
// one server's outcome.
#pragma once

#include "attachment_downloader/attachment_saving.h"
#include "lib/mail_scan_records.h"
#include "util/json_reader.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvr::lib {

struct VirtualEmail {
  std::string email_uid;
  std::string subject;
  std::string sender_name;
  std::string sender_address;
  std::string received_time;
  std::string ticket_type;
  std::vector<std::string> attachment_names;
  std::string source;
};

constexpr auto json_record(std::type_identity<VirtualEmail>) {
  using namespace kvr::util::json;
  return record<VirtualEmail>("VirtualEmail", field("emailUid", &VirtualEmail::email_uid),
                              field("subject", &VirtualEmail::subject), field("senderName", &VirtualEmail::sender_name),
                              field("senderAddress", &VirtualEmail::sender_address),
                              field("receivedTime", &VirtualEmail::received_time),
                              field("ticketType", &VirtualEmail::ticket_type),
                              field("attachmentNames", &VirtualEmail::attachment_names),
                              field("source", &VirtualEmail::source));
}

struct ArchiveTaskOptions {
  std::string time_range;
  std::optional<std::string> custom_start_date;
  std::optional<std::string> custom_end_date;
  bool download_attachments = false;
  std::optional<bool> skip_archived;
  std::optional<std::vector<VirtualEmail>> predefined_emails;
  std::optional<nlohmann::json> file_path_map;  // object of text values (checked by read_archive_task_options)
};

constexpr auto json_record(std::type_identity<ArchiveTaskOptions>) {
  using namespace kvr::util::json;
  return record<ArchiveTaskOptions>(
      "ArchiveTaskOptions", field("timeRange", &ArchiveTaskOptions::time_range),
      field("customStartDate", &ArchiveTaskOptions::custom_start_date),
      field("customEndDate", &ArchiveTaskOptions::custom_end_date),
      field("downloadAttachments", &ArchiveTaskOptions::download_attachments),
      field("skipArchived", &ArchiveTaskOptions::skip_archived),
      field("predefinedEmails", &ArchiveTaskOptions::predefined_emails),
      field("filePathMap", &ArchiveTaskOptions::file_path_map));
}

// Reads the record by the reading rules; the error is the reader's message.
std::expected<ArchiveTaskOptions, std::string> read_archive_task_options(const nlohmann::json& value);
// filePathMap as a map (empty when absent).
std::map<std::string, std::string> file_path_map(const ArchiveTaskOptions& options);

// One server's outcome in a run. It failed (`success` false) when it could
// not be reached or searched, a local write failed, or it had mails to fetch
// and fetched none; it is partial (`success` false, `partial` true) when it
// fetched some of them. The answer writes that state as "status":
// "completed", "partial" or "failed".
struct ArchiveServerResult {
  std::string server_id;
  std::string server_name;
  bool success = false;
  bool partial = false;
  std::uint32_t total_email_count = 0;
  std::uint32_t ticket_email_count = 0;
  std::uint32_t non_ticket_email_count = 0;
  std::uint32_t downloaded_attachments_count = 0;
  std::optional<std::string> error_message;
  std::vector<ClassifiedEmail> classified_emails;
  std::vector<attachment_downloader::AttachmentDownloadResult> download_results;
};

// The answer array; an error when a path is not valid UTF-8.
std::expected<nlohmann::ordered_json, std::string> to_json(const std::vector<ArchiveServerResult>& results);

}  // namespace kvr::lib
