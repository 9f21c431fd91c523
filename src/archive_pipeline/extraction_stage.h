// The extraction stage of an archive run: every ticket file of one server is
// recorded as an archive ticket, its text obtained (PDF text, the extraction
// script, the cloud OCR service), its type corrected, its typed row parsed,
// saved and linked; the server ends with the hotel clean-up.
#pragma once

#include "archive_pipeline/run_state.h"
#include "lib/app_handle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kvr::archive_pipeline {

struct StageOutcome {
  // The ticket record ids of every file that was recorded, in processing
  // order (ids of rows from earlier runs included).
  std::vector<std::string> ticket_ids;
  // Mails (record ids) a file of which could not be stored, and the first
  // failed write's cause.
  std::unordered_set<std::string> unstored_mails;
  std::optional<std::string> write_error;
  // Mails a file of which could not be read for a cause that may pass (the
  // OCR service not reached or failing): fetched again, the run still fine.
  std::unordered_set<std::string> unread_mails;
};

// Never fails: each file's failure stays with that file. An empty map
// returns at once.
StageOutcome process_server_ticket_files(const lib::AppHandlePtr& app, const std::string& server_name,
                                         PendingFiles files, std::uint32_t server_position,
                                         std::uint32_t server_count);

// The type label the stage gives a file of a mail of `email_type` (what a
// download told of itself, else its name, then its mail's category), before
// its text is read.
std::string_view ticket_kind_of_file(const std::filesystem::path& path, EmailType email_type,
                                     std::optional<ticket_classifier::TicketFileKind> told_kind = std::nullopt);

// The text of a ticket file over the largest ticket file read (`cap`, the
// unpacking's per-file cap), which is neither read nor copied:
// "票据文件过大（<size> 字节，上限 <cap> 字节），未读取其内容".
std::string oversized_ticket_text(std::uint64_t size, std::uint64_t cap);

}  // namespace kvr::archive_pipeline
