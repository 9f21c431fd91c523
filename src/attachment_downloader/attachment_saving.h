// Saving the attachments of one mail into the attachments folder under
// generated names, unpacking archives (their OFD files dropped, their files
// moved up under generated names) and reporting one result per attachment.
#pragma once

#include "email/email_type.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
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

// The files one run has written into the target folder. A generated name
// that is on disk but not in here holds the same file of the same mail,
// saved by an earlier run (or left by one that was killed), and is replaced,
// so saving a mail again gives the same paths. A name in here is another
// file of this run, which is never replaced: the newcomer takes the first
// "<stem>-N<.ext>" this run has not written (replacing an earlier run's file
// of that name in the same way).
using FilesWritten = std::set<std::filesystem::path>;

// One result per attachment, in input order; never fails as a whole.
// `written` is the run's record and grows by the files this call writes.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id, FilesWritten& written);
// The same, the call being a run of its own.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id);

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
