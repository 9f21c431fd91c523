// Archive files kept on disk: a selection of the ticket list file packed
// into <data dir>/archives/<id>/ (tickets.json, metadata.json) and the ZIP
// file <id>.zip beside it, and the copy of such a ZIP file elsewhere. Files
// only: no database, no lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kvr::archive {

// <data dir>/archives, created with its parents ("创建归档目录失败: ...").
std::expected<std::filesystem::path, std::string> archives_directory();

// Archives the tickets of the data directory's tickets.json whose id is one
// of `ticket_ids` (file order, each once); answers the new archive id, or
// "没有要归档的票据" when none is selected.
std::expected<std::string, std::string> create_archive(const std::vector<std::string>& ticket_ids);

// Copies <archives>/<archive_id>.zip to the file `export_path` (replaced when
// it exists). The id must be one plain path component; everything else, and
// a missing file, answers "导出归档失败: 归档文件不存在".
std::expected<void, std::string> export_archive(const std::string& archive_id, const std::string& export_path);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace kvr::archive
