// The manual import of local files: picking them in the native dialog,
// guessing their types by name, importing them as a manual archive run that
// replaces chosen stored tickets; and the date range of the next mail scan.
#pragma once

#include "lib/app_handle.h"
#include "lib/archive_task_records.h"
#include "lib/file_commands.h"
#include "lib/invoke.h"
#include "util/json_reader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvr::lib {

// A file the user picked: its path (invalid Unicode replaced), its last path
// component and its size in bytes at selection time.
struct SelectedFile {
  std::string path;
  std::string filename;
  std::uint64_t size = 0;
};

constexpr auto json_record(std::type_identity<SelectedFile>) {
  using namespace kvr::util::json;
  return record<SelectedFile>("SelectedFile", field("path", &SelectedFile::path),
                              field("filename", &SelectedFile::filename), field("size", &SelectedFile::size));
}

// A picked file with the type its name suggests.
struct ClassifiedFile {
  std::string path;
  std::string filename;
  std::uint64_t size = 0;
  std::string ticket_type;  // a ticket type code, "other" when nothing matched
  float confidence = 0.5f;
  bool is_ticket = false;
};

constexpr auto json_record(std::type_identity<ClassifiedFile>) {
  using namespace kvr::util::json;
  return record<ClassifiedFile>("ClassifiedFile", field("path", &ClassifiedFile::path),
                                field("filename", &ClassifiedFile::filename), field("size", &ClassifiedFile::size),
                                field("ticket_type", &ClassifiedFile::ticket_type),
                                field("confidence", &ClassifiedFile::confidence),
                                field("is_ticket", &ClassifiedFile::is_ticket));
}

// At most this many files per manual import.
inline constexpr std::size_t kMaxImportFiles = 20;

// The guess for one file name (type code, confidence, ticket flag).
ClassifiedFile preclassify_file(const SelectedFile& file);

// The options of one manual import run built from the files (one virtual mail
// per file, each with its own attachment key mapped to its path).
ArchiveTaskOptions build_virtual_archive_options(const std::vector<ClassifiedFile>& files,
                                                 const std::string& received_time);

// select_import_files: shows the multi-file open dialog through the handle
// and answers through `respond` once: the picked files, [] on cancel, or
// "文件选择对话框超时" when no outcome came within `wait.limit` (at once when
// the handle cannot show the dialog).
void select_import_files_via_dialog(AppHandlePtr app, Responder respond, DialogWait wait = {});

}  // namespace kvr::lib
