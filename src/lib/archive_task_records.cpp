/*
 * Reads an archive run's options from JSON and turns per-server results into a JSON array. The
 * reader admits a path map only as an object of text values, which the later map conversion relies
 * on. Results keep their input order, and one download that cannot be written fails the whole
 * array.
 */
#include "lib/archive_task_records.h"

namespace kvr::lib {

std::expected<ArchiveTaskOptions, std::string> read_archive_task_options(const nlohmann::json& value) {
  auto r = util::json::from_json<ArchiveTaskOptions>(value);
  if (!r) return std::unexpected(r.error().message);
  if (r->file_path_map) {
    const nlohmann::json& m = *r->file_path_map;
    // A JSON null held as a value becomes absent, so later code sees either no map or an object.
    if (m.is_null()) {
      r->file_path_map.reset();
    } else if (!m.is_object()) {
      return std::unexpected("invalid type: " + std::string(m.type_name()) + ", expected a map");
    } else {
      for (const auto& [k, v] : m.items())
        if (!v.is_string())
          return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected a string");
    }
  }
  return std::move(*r);
}

std::map<std::string, std::string> file_path_map(const ArchiveTaskOptions& options) {
  std::map<std::string, std::string> out;
  // get<std::string>() throws on a non-text value, so options not built by
  // read_archive_task_options must hold text only.
  if (options.file_path_map)
    for (const auto& [k, v] : options.file_path_map->items()) out[k] = v.get<std::string>();
  return out;
}

std::expected<nlohmann::ordered_json, std::string> to_json(const std::vector<ArchiveServerResult>& results) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json o = server_result_head(r.server_id, r.server_name, r.success, r.total_email_count,
                                                  r.ticket_email_count, r.non_ticket_email_count);
    o["downloaded_attachments_count"] = r.downloaded_attachments_count;
    o["error_message"] = r.error_message ? nlohmann::ordered_json(*r.error_message) : nlohmann::ordered_json(nullptr);
    // success is tested first, so partial matters only when success is false: false with partial
    // true gives "partial".
    o["status"] = r.success ? "completed" : r.partial ? "partial" : "failed";
    write_classified_emails(o, r.classified_emails);
    nlohmann::ordered_json downloads = nlohmann::ordered_json::array();
    for (const auto& d : r.download_results) {
      auto j = attachment_downloader::to_json(d);
      if (!j) return std::unexpected(j.error());
      downloads.push_back(std::move(*j));
    }
    o["download_results"] = std::move(downloads);
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace kvr::lib
