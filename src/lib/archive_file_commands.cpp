/*
 * Connects two page commands to the archive functions. Each reads its arguments in turn, stops at
 * the first one that can't be read, and passes an error text on unchanged; no file work starts
 * until all arguments are there.
 */
#include "lib/archive_file_commands.h"

#include "archive/archive_files.h"
#include "lib/args.h"

namespace kvr::lib {

void register_archive_file_commands(CommandRegistry& registry) {
  registry.add("create_archive", [](const CommandCall& call) -> CommandResult {
    Args a(call.name, call.args);
    auto ids = a.required<std::vector<std::string>>("ticketIds");
    if (!ids) return std::unexpected(ids.error());
    auto id = archive::create_archive(*ids);
    if (!id) return std::unexpected(id.error());
    return nlohmann::ordered_json(*id);
  });
  registry.add("export_archive", [](const CommandCall& call) -> CommandResult {
    Args a(call.name, call.args);
    auto path = a.required<std::string>("archivePath");
    if (!path) return std::unexpected(path.error());
    auto dest = a.required<std::string>("exportDir");
    if (!dest) return std::unexpected(dest.error());
    auto r = archive::export_archive(*path, *dest);
    if (!r) return std::unexpected(r.error());
    // A finished copy has no value to report, so the page receives null.
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace kvr::lib
