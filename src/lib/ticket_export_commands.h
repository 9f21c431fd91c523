// The batch ticket export: the page's export command with its steps (the
// dated export folder, one copy per planned file, removal of a folder left
// empty) and the export directory dialog.
#pragma once

#include "lib/command_registry.h"
#include "lib/file_commands.h"
#include "ticket_exporter/export_items.h"

#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace kvr::lib {

void register_ticket_export_commands(CommandRegistry& registry);

// <target_dir>/"KVR-Tickets-%Y%m%d %H%M%S" (local time), created with its
// parents; an existing folder is reused.
std::expected<std::filesystem::path, std::string> create_export_directory(const std::string& target_dir);

// Copies the item's file into `dir` under its planned name, "stem(N).ext"
// when this export wrote that name already, and a free "stem-N.ext" when a
// file of that name was in the folder before: nothing is overwritten. The
// written name enters `used`.
std::expected<std::filesystem::path, std::string> copy_export_file(const ticket_exporter::ExportItem& item,
                                                                   const std::filesystem::path& dir,
                                                                   std::set<std::string>& used);

// Removes `dir` when it is empty (log lines only).
void remove_empty_export_directory(const std::filesystem::path& dir);

// The whole export of the command once its arguments are read.
CommandResult export_tickets(const std::vector<std::string>& ticket_ids, const std::string& target_dir);

// The folder dialog of select_export_directory, answering through `respond`.
void select_export_directory_via_dialog(AppHandlePtr app, Responder respond, DialogWait wait = {});

}  // namespace kvr::lib
