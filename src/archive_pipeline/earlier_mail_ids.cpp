// Mails archived under an earlier id of their server: the sequence numbers
// that earlier versions stored, or UIDs of an earlier UIDVALIDITY. Neither
// may be taken for the mail that now holds that number, so such a row is
// recognised by what stays the mail's own (received time, subject, sender)
// and takes the mail's present id once; from then on it is found by that id.
#include "archive_pipeline/run_state.h"

#include "archive_record_service/archive_emails.h"
#include "attachment_downloader/attachment_naming.h"
#include "db/connection.h"
#include "email/mail_identity.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <map>
#include <tuple>

namespace kvr::archive_pipeline {

void adopt_earlier_mail_ids(const ServerWorkState& s) {
  if (!db::database_manager() || s.headers.empty()) return;
  const auto present = email::parse_mail_id(s.headers.front().id);
  if (!present) return;
  auto rows = archive_record_service::live_archive_emails_of_server(s.server_id);
  if (!rows) {
    logger::error(fmt::format("[邮件标识] 读取已归档邮件失败: {}", rows.error()));
    return;
  }
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::deque<const archive_record_service::StoredMailIdentity*>> earlier;
  std::unordered_set<std::string> held;  // ids of the present form that a row already holds
  for (const auto& row : *rows) {
    const auto id = email::parse_mail_id(row.email_uid);
    if (id && id->validity == present->validity) {
      held.insert(row.email_uid);
      continue;
    }
    earlier[{row.received_time.value_or(""), row.email_subject.value_or(""), row.sender_address.value_or("")}]
        .push_back(&row);
  }
  if (earlier.empty()) return;
  for (const auto& header : s.headers) {
    if (held.contains(header.id)) continue;
    auto it = earlier.find({header.date, header.subject, header.sender});
    if (it == earlier.end() || it->second.empty()) continue;
    const auto* row = it->second.front();
    it->second.pop_front();
    // Its files take the names the mail's files have under the new id, so a
    // run that saves the mail again meets them instead of adding copies.
    const auto renamed = [&](const std::string& path) -> std::optional<std::string> {
      const std::filesystem::path file(path);
      auto name = attachment_downloader::mail_file_name_for_new_id(file.filename().native(), row->email_uid, header.id);
      if (!name) return std::nullopt;
      return (file.parent_path() / *name).native();
    };
    auto adopted =
        archive_record_service::adopt_archive_email_uid(row->email_record_id, row->email_uid, header.id, renamed);
    if (!adopted) {
      logger::error(fmt::format("[邮件标识] 更新邮件标识失败: {}", adopted.error()));
      continue;
    }
    if (!*adopted) continue;
    held.insert(header.id);
    logger::info(fmt::format("[邮件标识] 已归档邮件 {} 的标识 {} 更新为 {}", row->email_record_id, row->email_uid,
                             header.id));
  }
}

}  // namespace kvr::archive_pipeline
