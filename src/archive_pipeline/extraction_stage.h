// The extraction stage of an archive run: every ticket file of one server is
// recorded as an archive ticket, its text obtained (PDF text, the extraction
// script, the cloud OCR service), its type corrected, its typed row parsed,
// saved and linked; the server ends with the hotel clean-up.
#pragma once

#include "archive_pipeline/run_state.h"
#include "lib/app_handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::archive_pipeline {

// The ticket record ids of every file that was recorded, in processing
// order (ids of rows from earlier runs included). Never fails: each file's
// failure stays with that file. An empty map returns at once.
std::vector<std::string> process_server_ticket_files(const lib::AppHandlePtr& app, const std::string& server_name,
                                                     PendingFiles files, std::uint32_t server_position,
                                                     std::uint32_t server_count);

}  // namespace kvr::archive_pipeline
