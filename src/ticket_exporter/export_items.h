// The export plan: which stored file belongs to each selected ticket and the
// readable name it gets in the export folder, built from the ticket's typed
// row or OCR text. Reads the database only.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kvr::ticket_exporter {

struct ExportItem {
  std::string ticket_id;
  std::string ticket_type;
  std::string original_name;
  std::string source_path;       // may be empty, never absent
  std::string target_file_name;  // one clean path component
};

// One item per id that has a live ticket with a stored path, in the given
// order. Holds the shared connection's lock for the whole run and refuses a
// poisoned one ("获取数据库连接锁失败: ..."); "数据库未初始化" without a
// database. Blocks: run it off the command workers.
std::expected<std::vector<ExportItem>, std::string> collect_export_items(const std::vector<std::string>& ticket_ids);

}  // namespace kvr::ticket_exporter
