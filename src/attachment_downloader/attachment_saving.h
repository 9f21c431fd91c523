// Saving the attachments of one mail into the attachments folder under
// generated names, unpacking archives (their OFD files dropped, their files
// moved up under generated names) and reporting one result per attachment.
#pragma once

#include "email/email_type.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvr::attachment_downloader {

struct AttachmentToSave {
  std::string filename;      // the name it arrived under
  std::string content_type;  // carried along
  std::string data;
  std::string mail_date;  // the mail's date text
  std::size_t size = 0;   // carried along
  std::uint64_t index = 0;
  email::EmailType email_type = email::EmailType::OtherTicket;
};

struct AttachmentDownloadResult {
  std::string email_id;
  std::string attachment_name;
  std::filesystem::path original_path;
  std::vector<std::filesystem::path> extracted_files;
  bool success = false;
  std::optional<std::string> error_message;
  // What the unpacking of an archive left out, one line per entry with its
  // reason (not in the JSON form).
  std::vector<std::string> left_out;
};

// {email_id, attachment_name, original_path, extracted_files, success,
// error_message}; an error when a path is not valid UTF-8 ("path contains
// invalid UTF-8 characters").
std::expected<nlohmann::ordered_json, std::string> to_json(const AttachmentDownloadResult& r);

// The files one run has written into the target folder: another file of
// this run never takes one of these names.
using FilesWritten = std::set<std::filesystem::path>;

// Whether the file lying at a path (not written by this run) is the same
// mail's own, saved by an earlier run: only then may the mail's file replace
// it. Generated names are not unique across mails and servers, so a file
// that cannot be shown to be the mail's own is kept. Empty: none is.
using SameMailFile = std::function<bool(const std::filesystem::path&)>;

// Where a file of the generated `name` goes: `folder / name` when this run
// has not written it and nothing lies there but the same mail's own file;
// otherwise the first "<stem>-N<ext>" (N = 1, 2, ...) free in that sense. A
// file found at the answer is the mail's own and is to be replaced.
std::filesystem::path claim_mail_file_path(const std::filesystem::path& folder, const std::string& name,
                                           const FilesWritten& written, const SameMailFile& same_mail);

// One result per attachment, in input order; never fails as a whole.
// `written` is the run's record and grows by the files this call writes.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id, FilesWritten& written,
                                                                  const SameMailFile& same_mail);
// The same, the call being a run of its own.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id,
                                                                  const SameMailFile& same_mail = {});

// True when the path's attributes can be read (a dangling link counts).
bool path_exists(const std::filesystem::path& path);

// How an existing file is cleared before a write or a rename: delete, on
// failure wait and delete again, then (optionally) when it is still there a
// WARN line, 300 ms and one more attempt. The waits hold this thread.
struct RemovalSteps {
  const char* announce = nullptr;  // INFO line (followed by the path) before the first attempt
  std::chrono::milliseconds retry_wait{200};
  const char* second_failure = "第二次尝试删除失败: {}，将继续尝试覆盖";  // nullptr: no line
  bool settle_and_retry = true;
  bool log_third_failure = true;
};
void remove_file_with_retries(const std::filesystem::path& path, const RemovalSteps& steps);

// The attachment writer's form: no announcement, 200 ms, then 300 ms.
void remove_existing_file_with_retry(const std::filesystem::path& path);

}  // namespace kvr::attachment_downloader
