// One archive run: the selected mail servers in turn (or, in virtual mode, the
// caller's predefined mails on the manual-import server), each mail recorded,
// its ticket files downloaded and taken through extraction, parsing, saving
// and linking, with "scan-log" progress on the page.
#pragma once

#include "lib/app_handle.h"
#include "lib/archive_task_records.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::archive_pipeline {

// The servers' outcomes in processing order, or the run's error text.
std::expected<std::vector<lib::ArchiveServerResult>, std::string> run_archive_task(
    const lib::AppHandlePtr& app, const lib::ArchiveTaskOptions& options);

// The callback through which an embedding sync reports (done, total,
// message): a log line and a scan-log line with the share as progress.
void report_embedding_progress(const lib::AppHandlePtr& app, std::uint64_t done, std::uint64_t total,
                               std::string_view message);

}  // namespace kvr::archive_pipeline
