// Saving the attachments of one mail into the attachments folder under
// generated names, unpacking archives (their OFD files dropped, their files
// moved up under generated names) and reporting one result per attachment.
#pragma once

#include "attachment_downloader/file_keeper.h"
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
#include <string_view>
#include <system_error>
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
  // A file could not be written or moved into the folder (a full disk, an
  // I/O error): the attachment is to be saved again (not in the JSON form).
  // An unpacked archive may have placed some of its files all the same.
  bool write_failed = false;
};

// {email_id, attachment_name, original_path, extracted_files, success,
// error_message}; an error when a path is not valid UTF-8 ("path contains
// invalid UTF-8 characters").
std::expected<nlohmann::ordered_json, std::string> to_json(const AttachmentDownloadResult& r);

// The files one run has written into the target folder: another file of
// this run never takes one of these names.
using FilesWritten = std::set<std::filesystem::path>;

// The bytes a new file of a mail is to hold: in memory, or the whole content
// of a private file of the caller's (an unpacked entry, a download).
struct FileContent {
  std::string_view bytes;
  std::filesystem::path file;  // not empty: the bytes are this file's
};

struct ClaimedPath {
  std::filesystem::path path;
  // The file there already holds exactly the content: it is the one saved,
  // and nothing is to be written.
  bool holds_content = false;
};

// Whether the regular file at `path` (a link is none) holds exactly
// `content`: the sizes first, then every byte.
bool file_holds_content(const std::filesystem::path& path, const FileContent& content);

// Where a file of the generated `name` goes, among `folder / name` and its
// "<stem>-N<ext>" forms (N = 1, 2, ...) that this run has not written: the
// one that already holds exactly `content` (size, then every byte) where no
// other mail's ticket keeps it, so that saving the same bytes again makes no
// copy; otherwise the first where nothing lies or only an empty file that no
// ticket keeps (what a write cut short by a full disk left; it is then to be
// replaced). A file with bytes in it is never replaced: generated names are
// not unique across mails and servers, and one another mail's ticket keeps
// is never taken.
ClaimedPath claim_mail_file_path(const std::filesystem::path& folder, const std::string& name,
                                 const FilesWritten& written, const FileKeeperOf& keeper, const FileContent& content);

// Whether an attachment of this name is unpacked when it is saved (by its
// last extension, any case).
bool is_archive_name(const std::string& filename);

// One result per attachment, in input order; never fails as a whole.
// `written` is the run's record and grows by the files this call writes.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id, FilesWritten& written,
                                                                  const FileKeeperOf& keeper);
// The same, the call being a run of its own.
std::vector<AttachmentDownloadResult> save_attachment_and_extract(const std::vector<AttachmentToSave>& attachments,
                                                                  const std::filesystem::path& target_folder,
                                                                  const std::string& mail_id,
                                                                  const FileKeeperOf& keeper = {});

// Writes `bytes` to a fresh file of `folder` under a private name of its own
// (".download-<pid>-XXXXXX" with the writer's pid, created exclusively and
// 0600, so no file there is replaced or reached through a link) and answers
// its path; every write and the close are checked, and on failure nothing
// is left. Every saved file lands there before it takes its real name, so a
// real name never holds a file cut short.
std::expected<std::filesystem::path, std::error_code> write_fresh_file(const std::filesystem::path& folder,
                                                                       std::string_view bytes);
// Whether `path` is such a file by its name: the prefix, the writer's pid
// and "-" (or neither, an earlier version's form), and six letters or
// digits, as mkostemp makes them.
bool is_fresh_file_name(const std::filesystem::path& path);

// Removes the private files of `folder` that a process killed while saving
// left behind: regular files (no link, no folder) of exactly that name
// pattern, owned by this user, whose writer no longer runs or that were last
// written `min_age` ago or longer (a file being saved now is younger) and
// which `may_remove` allows (no ticket keeps it). Answers how many went.
std::size_t remove_stale_fresh_files(const std::filesystem::path& folder, std::chrono::seconds min_age,
                                     const std::function<bool(const std::filesystem::path&)>& may_remove);

// True when the path's attributes can be read (a dangling link counts).
bool path_exists(const std::filesystem::path& path);

// Gives the caller's private file `source` (complete: written and closed)
// the generated `name` in `folder` as claim_mail_file_path finds it: where a
// file there already holds its bytes, `source` is removed and that file is
// the answer; otherwise `source` is renamed there in one step (an empty file
// it takes over is replaced by the rename itself, never removed first; a
// free name is never taken from a file that appears meanwhile). The answer
// joins `written`. Error: the cause of the failed move, `source` left where
// it is.
std::expected<std::filesystem::path, std::string> place_mail_file(const std::filesystem::path& folder,
                                                                  const std::string& name, FilesWritten& written,
                                                                  const FileKeeperOf& keeper,
                                                                  const std::filesystem::path& source);

}  // namespace kvr::attachment_downloader
